// Unicode text at the edges: UTF-8 checks for text that comes from outside
// (files, the environment, dialogs, the network) and the UTF-8 / UTF-16
// conversions the desktop backends need. The conversions never fail: each
// invalid sequence becomes U+FFFD.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace nimbra::core {

// Length of the well-formed UTF-8 sequence at the start of `text` (1 to 4),
// or 0 when it does not start with one (overlongs, surrogates and values
// above U+10FFFF count as malformed).
std::size_t utf8_sequence_length(std::string_view text);

bool is_valid_utf8(std::string_view text);

// `bytes` with every malformed sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// Unicode scalar values of a UTF-8 text.
std::u32string decode_utf8(std::string_view utf8);
std::u16string utf8_to_utf16(std::string_view utf8);
// A high surrogate not followed by a low one gives U+FFFD and the following
// unit is decoded on its own.
std::string utf16_to_utf8(std::u16string_view units);
std::string encode_utf8(char32_t scalar);

// For text the system hands over as UTF-16 (the environment, file names):
// nothing when it holds an unpaired surrogate, so a caller that needs real
// Unicode can treat it as absent instead of guessing.
std::optional<std::string> utf16_to_valid_utf8(std::u16string_view units);

}  // namespace nimbra::core
