#include "paste/utf.h"

#include <gtest/gtest.h>

namespace nimbra::paste {
namespace {

TEST(Utf16ToUtf8, ReplacesUnpairedSurrogates) {
  struct Case {
    const char* name;
    std::u16string units;
    std::string utf8;
  };
  const Case cases[] = {
      {"empty", u"", ""},
      {"pair", u"a\xD83C\xDF89", "a\U0001F389"},
      {"high then letter: the letter survives", u"\xD83C" u"b", "\uFFFD" "b"},
      {"high at the end", u"x\xD83C", "x\uFFFD"},
      {"lone low", u"\xDF89" u"c", "\uFFFD" "c"},
      {"two highs then a low", u"\xD83C\xD83C\xDF89", "\uFFFD\U0001F389"},
      {"bmp", u"\u00e9\u20ac", "\u00e9\u20ac"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf16_to_utf8(c.units), c.utf8);
  }
}

TEST(DecodeUtf8, BadBytesBecomeReplacement) {
  struct Case {
    const char* name;
    std::string utf8;
    std::u32string scalars;
  };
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
  EXPECT_EQ(utf8_to_utf16("\U0001F389"), u"\xD83C\xDF89");
}

}  // namespace
}  // namespace nimbra::paste
