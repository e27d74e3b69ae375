/*
 * Checks the UTF-8 helpers: the length of one leading sequence, validity and repair, conversion
 * from UTF-16 in a repairing form and a refusing form, and decoding to scalar values and back to
 * UTF-16. Each table row pairs an input with the expected result, and each row is traced by name.
 */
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
  // Zero marks an invalid start, such as an overlong form, an encoded surrogate, a value above
  // U+10FFFF, a lone or bad continuation, or a truncated sequence. F4 8F BF BF encodes U+10FFFF,
  // the last scalar allowed, and ED 9F BF encodes U+D7FF, just below the surrogates.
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
  // The lone FF becomes one U+FFFD, while the truncated E2 80 at the end becomes two. Valid text
  // passes through unchanged.
  EXPECT_EQ(to_valid_utf8("a\xFF" "b\xE2\x80"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(to_valid_utf8("ok \xE2\x80\x94"), "ok \xE2\x80\x94");
}

// The lenient conversion repairs; the strict one (for text from the system)
// refuses exactly the inputs the lenient one had to repair.
TEST(Utf8, Utf16ToUtf8ReplacesOrRefusesUnpairedSurrogates) {
  struct Case {
    const char* name;
    std::u16string units;
    std::string utf8;
    bool well_formed;
  };
  // A high surrogate not followed by a low one becomes U+FFFD, and the next unit is still read. In
  // "two highs then a low", the second high therefore pairs with the low.
  const Case cases[] = {
      {"empty", u"", "", true},
      {"pair", u"a\xD83C\xDF89", "a\U0001F389", true},
      {"high then letter: the letter survives", u"\xD83C" u"b", "\uFFFD" "b", false},
      {"high at the end", u"x\xD83C", "x\uFFFD", false},
      {"lone low", u"\xDF89" u"c", "\uFFFD" "c", false},
      {"two highs then a low", u"\xD83C\xD83C\xDF89", "\uFFFD\U0001F389", false},
      {"bmp", u"\u00e9\u20ac", "\u00e9\u20ac", true},
      {"replacement character itself", u"\uFFFD", "\uFFFD", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf16_to_utf8(c.units), c.utf8);
    // The strict form returns the same text when nothing needed replacing and nullopt otherwise. A
    // real U+FFFD in the input still counts as well formed.
    EXPECT_EQ(utf16_to_valid_utf8(c.units), c.well_formed ? std::optional<std::string>(c.utf8) : std::nullopt);
  }
}

TEST(Utf8, DecodeReplacesBadBytes) {
  struct Case {
    const char* name;
    std::string utf8;
    std::u32string scalars;
  };
  // Overlong C0 AF gives two replacements, while an encoded surrogate or a value above U+10FFFF
  // gives one for the whole sequence.
  const Case cases[] = {
      {"valid mix", "a\u00e9\u20ac\U0001F389", U"a\u00e9\u20ac\U0001F389"},
      {"stray continuation", "\x80" "a", U"\uFFFD" "a"},
      {"truncated sequence keeps the next character", "\xE2\x82" "a", U"\uFFFD" "a"},
      {"overlong slash", "\xC0\xAF", U"\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", U"\uFFFD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", U"\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_utf8(c.utf8), c.scalars);
  }
  // A scalar above U+FFFF converts to a surrogate pair, the reverse of the "pair" case above.
  EXPECT_EQ(utf8_to_utf16("\U0001F389"), u"\xD83C\xDF89");
}

}  // namespace
}  // namespace nimbra::core
