/*
 * Checks the log writer: format_log_line's shape of seconds, a space, the message and a newline;
 * write_log appending to the shared log file; recreating that file after it is deleted; and
 * rotation under writes from several threads. Every test uses the one process-wide log path that
 * helpers.h claims, so each reads only the lines appended after its own LogTail was built.
 */
#include "main/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "main/tests/helpers.h"

namespace nimbra::shell {
namespace {

TEST(LogLine, Format) {
  struct Case {
    std::int64_t seconds;
    std::string message;
    std::string expected;
  };
  // Negative seconds are written as 0; the message is copied unchanged, newlines and non-ASCII
  // bytes included, and an empty message still gets its space and newline.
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
  // Seconds since the epoch before writing, the lower bound for the stamp of the lines written
  // next.
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  write_log("first");
  write_log("second");
  EXPECT_EQ(tail.messages(), (std::vector<std::string>{"first", "second"}));

  const std::string all = testing::read_file(testing::LogTail::file()).value_or("");
  // The file ends in a newline, so the search starts two bytes back to find the newline before the
  // last line; with only one line rfind gives npos and npos + 1 wraps to 0, taking the whole file.
  const std::string last = all.substr(all.rfind('\n', all.size() - 2) + 1);
  const long long stamp = std::stoll(last.substr(0, last.find(' ')));
  EXPECT_GE(stamp, before);
  // Allows five seconds for a slow run.
  EXPECT_LE(stamp, before + 5);
  EXPECT_EQ(last, std::to_string(stamp) + " second\n");
}

TEST(WriteLog, RecreatesDeletedFile) {
  // Makes sure the log path is claimed before the file is removed.
  testing::LogTail::file();
  std::filesystem::remove(testing::LogTail::file());
  testing::LogTail tail;
  write_log("again");
  EXPECT_EQ(tail.messages(), std::vector<std::string>{"again"});
}

// A flood of lines from several threads, as a hostile relay can cause, keeps
// the log bounded: the current file and one older file, each made of whole
// lines, and the newest line in the current file.
TEST(WriteLog, FloodRotatesIntoOneOlderFile) {
  const auto& log = testing::LogTail::file();
  const auto older = std::filesystem::path(log.string() + ".1");
  const std::string filler(1000, 'x');
  constexpr int Threads = 3;
  constexpr int LinesEach = 1500;  // about 4.5 MiB in all
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < Threads; ++t)
      writers.emplace_back([&, t] {
        for (int i = 0; i < LinesEach; ++i) write_log("flood " + std::to_string(t) + " " + filler);
      });
  }
  write_log("after the flood");

  // One flood line is a 1000-byte filler plus stamp, prefix and newline, which stays under 1100
  // bytes.
  const std::uint64_t line_max = 1100;
  const auto current = testing::read_file(log).value_or("");
  const auto previous = testing::read_file(older).value_or("");
  // The current file may pass LogRotateBytes by at most one line before it rotates.
  EXPECT_LT(current.size(), LogRotateBytes + line_max);
  // The lower bound shows a rotation really filled the older file; the upper bound allows one
  // extra line per writing thread.
  EXPECT_GT(previous.size(), LogRotateBytes / 2);
  EXPECT_LT(previous.size(), LogRotateBytes + Threads * line_max);
  for (const std::string* file : {&current, &previous}) {
    ASSERT_FALSE(file->empty());
    EXPECT_EQ(file->back(), '\n');
    std::istringstream lines(*file);
    for (std::string line; std::getline(lines, line);)
      ASSERT_TRUE(std::regex_match(line, std::regex(R"(\d+ .*)"))) << line.substr(0, 80);
  }
  EXPECT_NE(current.find(" after the flood\n"), std::string::npos);

  // Removing the older file keeps it from counting in later tests that share the log path.
  std::filesystem::remove(older);
}

}  // namespace
}  // namespace nimbra::shell
