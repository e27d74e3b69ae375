/*
 * Checks code normalization, room-id derivation, code strength, base64url encoding and device ids
 * against the shared JSON vectors and hand-written cases. The table-driven tests read rows from
 * vectors() and trace each row's input, so a failure names its row. The other tests build their
 * inputs inline.
 */
#include <gtest/gtest.h>

#include "lib/b64url.h"
#include "lib/codes.h"
#include "lib/identifiers.h"
#include "vectors.h"

namespace nimbra::core {
namespace {

using test::from_hex;
using test::str;
using test::to_hex;
using test::vectors;

TEST(Codes, KnownCodesGiveCanonicalFormRoomAndStrength) {
  for (const auto& row : vectors().at("codes").as_array()) {
    const auto& c = row.as_object();
    const std::string input = str(c.at("input"));
    SCOPED_TRACE(input);
    const std::string canonical = normalize_code(input);
    EXPECT_EQ(canonical, str(c.at("canonical")));
    EXPECT_EQ(derive_room_id(input), str(c.at("room")));
    // Deriving from the raw input and from its canonical form must give the same room, so
    // different spellings of one code meet in one room.
    EXPECT_EQ(derive_room_id(canonical), str(c.at("room")));
    EXPECT_DOUBLE_EQ(code_strength_bits(canonical), c.at("strength_bits").to_number<double>());
  }
}

TEST(Codes, FiveCharactersAreShortSixAreNot) {
  // The ShortCodeBits threshold falls between five and six canonical characters, so a
  // five-character code counts as short and a six-character one does not.
  EXPECT_LT(code_strength_bits("ABCDE"), ShortCodeBits);
  EXPECT_GE(code_strength_bits("ABCDEF"), ShortCodeBits);
}

TEST(Codes, NonAsciiLettersAndDigitsAreDroppedNotTransliterated) {
  struct Case {
    const char* name;
    std::string input;
    std::string canonical;
  };
  // Letters outside ASCII are dropped, not mapped to look-alikes: in the first case the accented e
  // and u vanish, leaving CAFB in upper case. Invalid UTF-8 bytes vanish too, and input made only
  // of punctuation becomes the empty string.
  const Case cases[] = {
      {"accented letters", "caf\xC3\xA9-b\xC3\xBC", "CAFB"},
      {"full-width digits", "\xEF\xBC\x91\xEF\xBC\x92" "3", "3"},
      {"invalid UTF-8 bytes", "a\xFF\xC3z", "AZ"},
      {"only punctuation", " - _ . ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalize_code(c.input), c.canonical);
  }
}

TEST(B64url, KnownValuesEncodeAndDecode) {
  for (const auto& row : vectors().at("b64url_valid").as_array()) {
    const auto bytes = from_hex(str(row.at("hex")));
    const std::string text = str(row.at("text"));
    SCOPED_TRACE(text);
    EXPECT_EQ(b64url_encode(bytes), text);
    const auto decoded = b64url_decode(text);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, bytes);
    // The encoded size depends only on the byte count and equals the unpadded text length.
    EXPECT_EQ(b64url_encoded_size(bytes.size()), text.size());
  }
}

TEST(B64url, InvalidTextsDoNotDecode) {
  for (const auto& row : vectors().at("b64url_invalid").as_array()) {
    SCOPED_TRACE(str(row));
    EXPECT_FALSE(b64url_decode(str(row)).has_value());
  }
}

TEST(B64url, SpareLowBitsOfTheLastCharacterAreIgnored) {
  for (const auto& row : vectors().at("b64url_ignored_low_bits").as_array()) {
    SCOPED_TRACE(str(row.at("text")));
    const auto decoded = b64url_decode(str(row.at("text")));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(to_hex(*decoded), str(row.at("hex")));
  }
}

TEST(B64url, EveryByteValueRoundTripsAtEveryTailLength) {
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  // These lengths give every remainder modulo 3: 253 and 256 leave 1, 254 leaves 2 and 255 leaves
  // 0. Each tail form of the encoding is therefore exercised with all byte values present.
  for (std::size_t len : {253u, 254u, 255u, 256u}) {
    const std::span<const std::uint8_t> part(all.data(), len);
    const auto back = b64url_decode(b64url_encode(part));
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(std::equal(back->begin(), back->end(), part.begin(), part.end()));
  }
}

TEST(Identifiers, DeviceIdsAre22CharactersAndFresh) {
  const std::string a = new_device_id();
  const std::string b = new_device_id();
  EXPECT_EQ(a.size(), DeviceIdChars);
  EXPECT_NE(a, b);
  const auto bytes = b64url_decode(a);
  ASSERT_TRUE(bytes.has_value());
  // Sixteen random bytes are 128 bits, and at 6 bits per character that rounds up to 22 characters
  // with no padding.
  EXPECT_EQ(bytes->size(), 16u);
}

}  // namespace
}  // namespace nimbra::core
