// Pairing codes: canonical form and strength.
#pragma once

#include <string>
#include <string_view>

namespace nimbra::core {

// log2(31): the codes shown by devices use 31 unambiguous characters.
inline constexpr double BitsPerCodeChar = 4.954196310386875;
// Below this many bits a code must be confirmed by the user.
inline constexpr double ShortCodeBits = 25.0;

// Keeps ASCII letters and digits, upper-cases letters, drops everything else.
std::string normalize_code(std::string_view code);
double code_strength_bits(std::string_view canonical_code);

}  // namespace nimbra::core
