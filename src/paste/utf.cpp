/*
 * Converts text between UTF-8, UTF-16 and Unicode scalar values without ever failing. decode_utf8
 * turns each invalid or truncated sequence into U+FFFD and resumes after it. utf8_to_utf16 builds
 * on that decoding and splits scalars above U+FFFF into surrogate pairs. utf16_to_utf8 goes the
 * other way: it joins surrogate pairs, replaces lone surrogates, and writes each scalar through
 * encode_utf8.
 */
#include "paste/utf.h"

namespace nimbra::paste {

namespace {
constexpr char32_t Replacement = 0xFFFD;
}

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
    // Lead bytes 0xC0 and 0xC1 are excluded because they could only start overlong two-byte forms.
    // Bytes 0xF5 to 0xFF and stray continuation bytes (0x80 to 0xBF) fall to the else branch and
    // become one U+FFFD each.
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
    // min rejects overlong forms: E0 80 80 decodes to 0, which is below 0x800. The range test
    // rejects F4 90 80 80, which decodes to 0x110000, and the surrogate test rejects ED A0 80,
    // which decodes to 0xD800.
    if (!ok || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      // Resynchronise on the first byte that did not continue the sequence.
      out.push_back(Replacement);
      // When every continuation byte was present but the value was rejected, j is already past the
      // whole sequence, so that sequence yields a single U+FFFD.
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
    // Worked example: U+1F600 minus 0x10000 is 0xF600. The high unit is 0xD800 + 0x3D = 0xD83D and
    // the low unit is 0xDC00 + 0x200 = 0xDE00.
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
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
        // Worked example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and i then
        // skips the low unit.
        const char32_t cp = 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(units[i + 1]) - 0xDC00);
        out += encode_utf8(cp);
        ++i;
      } else {
        out += encode_utf8(Replacement);
      }
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      out += encode_utf8(Replacement);
    } else {
      out += encode_utf8(u);
    }
  }
  return out;
}

}  // namespace nimbra::paste
