// UTF-8 checks for text that comes from outside: files, the environment,
// dialogs and the network.
#pragma once

#include <cstddef>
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

}  // namespace nimbra::core
