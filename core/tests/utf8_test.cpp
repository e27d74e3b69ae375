#include "lib/utf8.h"

#include <gtest/gtest.h>

namespace nimbra::core {
namespace {

TEST(Utf8, SequenceLength) {
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t expected;
  };
  const Case cases[] = {
      {"ascii", "a", 1},
      {"nul", std::string(1, '\0'), 1},
      {"two_bytes", "\xC3\xA9", 2},
      {"three_bytes", "\xE2\x80\x94", 3},
      {"four_bytes", "\xF0\x9F\x98\x80", 4},
      {"highest_scalar", "\xF4\x8F\xBF\xBF", 4},
      {"above_highest_scalar", "\xF4\x90\x80\x80", 0},
      {"overlong_two", "\xC0\xAF", 0},
      {"overlong_three", "\xE0\x80\xAF", 0},
      {"overlong_four", "\xF0\x80\x80\xAF", 0},
      {"surrogate", "\xED\xA0\x80", 0},
      {"last_before_surrogates", "\xED\x9F\xBF", 3},
      {"lone_continuation", "\x80", 0},
      {"truncated", "\xE2\x80", 0},
      {"bad_continuation", "\xE2\x28\xA1", 0},
      {"invalid_lead", "\xFF", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_sequence_length(c.bytes), c.expected) << c.name;
}

TEST(Utf8, ValidityAndRepair) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("caf\xC3\xA9 \xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("caf\xC3"));
  EXPECT_EQ(to_valid_utf8("a\xFF" "b\xE2\x80"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(to_valid_utf8("ok \xE2\x80\x94"), "ok \xE2\x80\x94");
}

}  // namespace
}  // namespace nimbra::core
