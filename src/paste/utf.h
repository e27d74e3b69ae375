// UTF-8 / UTF-16 conversions shared by the engine and the backends. Bad
// input never fails: each invalid sequence becomes U+FFFD.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nimbra::paste {

// Unicode scalar values of a UTF-8 text.
std::u32string decode_utf8(std::string_view utf8);
std::u16string utf8_to_utf16(std::string_view utf8);
// A high surrogate not followed by a low one gives U+FFFD and the following
// unit is decoded on its own.
std::string utf16_to_utf8(std::u16string_view units);
std::string encode_utf8(char32_t scalar);

}  // namespace nimbra::paste
