#include "main/log.h"

#include <gtest/gtest.h>

#include <chrono>

#include "main/tests/helpers.h"

namespace nimbra::shell {
namespace {

TEST(LogLine, Format) {
  struct Case {
    std::int64_t seconds;
    std::string message;
    std::string expected;
  };
  const Case cases[] = {
      {1700000000, "quit", "1700000000 quit\n"},
      {0, "pair entered len 6", "0 pair entered len 6\n"},
      {-1, "before 1970", "0 before 1970\n"},
      {42, "two\nlines", "42 two\nlines\n"},
      {7, "", "7 \n"},
      {9, "caf\xC3\xA9 \xE2\x80\x94 \"raw\"", "9 caf\xC3\xA9 \xE2\x80\x94 \"raw\"\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_log_line(c.seconds, c.message), c.expected);
}

TEST(WriteLog, AppendsTimestampedLines) {
  testing::LogTail tail;
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  write_log("first");
  write_log("second");
  EXPECT_EQ(tail.messages(), (std::vector<std::string>{"first", "second"}));

  const std::string all = testing::read_file(testing::LogTail::file()).value_or("");
  const std::string last = all.substr(all.rfind('\n', all.size() - 2) + 1);
  const long long stamp = std::stoll(last.substr(0, last.find(' ')));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, before + 5);
  EXPECT_EQ(last, std::to_string(stamp) + " second\n");
}

TEST(WriteLog, RecreatesDeletedFile) {
  testing::LogTail::file();
  std::filesystem::remove(testing::LogTail::file());
  testing::LogTail tail;
  write_log("again");
  EXPECT_EQ(tail.messages(), std::vector<std::string>{"again"});
}

}  // namespace
}  // namespace nimbra::shell
