#pragma once

#include <cstdint>
#include <span>

namespace nimbra::core {

// Fills `out` from the operating system's cryptographic random generator.
// There is nothing sensible to do without randomness, so a failure ends the
// program with "system randomness unavailable".
void random_bytes(std::span<std::uint8_t> out);

}  // namespace nimbra::core
