/*
 * Checks UTF-8 and converts between UTF-8, code points and UTF-16. utf8_sequence_length is the
 * strict check that is_valid_utf8 and to_valid_utf8 walk the text with; the latter writes U+FFFD
 * for each refused byte and moves on by one byte. decode_utf8 decodes by its own rules, writing
 * one U+FFFD per broken sequence and resuming at the byte that broke it, and utf8_to_utf16 builds
 * on it. From UTF-16, utf16_to_utf8 pairs surrogates and replaces lone ones, while
 * utf16_to_valid_utf8 refuses any text holding one.
 */
#include "lib/utf8.h"

namespace nimbra::core {

std::size_t utf8_sequence_length(std::string_view text) {
  if (text.empty()) return 0;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length;
  unsigned char low = 0x80;   // bounds of the second byte, narrowed where
  unsigned char high = 0xBF;  // the lead alone would allow overlongs etc.
  // C0 and C1 are left out because they could only encode overlong forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // E0 with a second byte below A0 would put a value under U+0800 into three bytes, an overlong;
    // F0 below 90 likewise for values under U+10000.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // U+D800..U+DFFF are not characters
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is malformed.
  if (text.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    const std::size_t length = utf8_sequence_length(text);
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const std::size_t length = utf8_sequence_length(bytes);
    if (length == 0) {
      // One U+FFFD per refused byte; the next byte is tried as a new start, so a trailing
      // "\xE2\x82" gives two replacements, since E2 is truncated and 82 cannot lead.
      out += "\xEF\xBF\xBD";
      bytes.remove_prefix(1);
    } else {
      out.append(bytes.substr(0, length));
      bytes.remove_prefix(length);
    }
  }
  return out;
}

namespace {
constexpr char32_t Replacement = 0xFFFD;

bool is_high_surrogate(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }
}  // namespace

std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    }
    int extra;
    char32_t cp;
    char32_t min;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      extra = 1, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      extra = 2, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      extra = 3, cp = b0 & 0x07, min = 0x10000;
    } else {
      out.push_back(Replacement);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool ok = true;
    for (int k = 0; k < extra; ++k, ++j) {
      if (j >= s.size() || (static_cast<unsigned char>(s[j]) & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (static_cast<unsigned char>(s[j]) & 0x3F);
    }
    // Overlongs and surrogates are caught only after all continuation bytes are read, so E0 80 80
    // (value 0, below 0x800) is consumed whole as one U+FFFD.
    if (!ok || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      // Resynchronise on the first byte that did not continue the sequence.
      out.push_back(Replacement);
      // For E2 followed by 28, j stops at the 28, which is then decoded on its own as '('.
      i = j;
      continue;
    }
    out.push_back(cp);
    i = j;
  }
  return out;
}

std::u16string utf8_to_utf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  for (char32_t cp : decode_utf8(utf8)) {
    // Example: U+1F600 less 0x10000 is 0xF600, giving high D800 + 0x3D = D83D and low DC00 + 0x200
    // = DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string encode_utf8(char32_t cp) {
  std::string out;
  // The shortest form is chosen by range; U+00E9 gives C3 (0xC0 | 3) and A9 (0x80 | 0x29).
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
  return out;
}

std::string utf16_to_utf8(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (is_high_surrogate(u)) {
      if (i + 1 < units.size() && is_low_surrogate(units[i + 1])) {
        // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        const char32_t cp = 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(units[i + 1]) - 0xDC00);
        out += encode_utf8(cp);
        ++i;
      } else {
        // Only the high unit is replaced; i is not advanced, so the following unit is decoded on
        // its own.
        out += encode_utf8(Replacement);
      }
    } else if (is_low_surrogate(u)) {
      out += encode_utf8(Replacement);
    } else {
      out += encode_utf8(u);
    }
  }
  return out;
}

std::optional<std::string> utf16_to_valid_utf8(std::u16string_view units) {
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (is_high_surrogate(units[i])) {
      // The scan refuses before any conversion, so utf16_to_utf8 below never meets a lone
      // surrogate and its output is exact.
      if (i + 1 == units.size() || !is_low_surrogate(units[i + 1])) return std::nullopt;
      ++i;
    } else if (is_low_surrogate(units[i])) {
      return std::nullopt;
    }
  }
  return utf16_to_utf8(units);
}

}  // namespace nimbra::core
