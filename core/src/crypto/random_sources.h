#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace nimbra::core {

// One way of reading the operating system's generator. `fill` returns false
// when it could not fill the whole buffer.
struct RandomSource {
  const char* name;
  std::function<bool(std::span<std::uint8_t>)> fill;
};

// The generators this system offers, best first; only those that were found
// (platform file: posix/random.cpp or win32/random.cpp).
const std::vector<RandomSource>& system_random_sources();

// Fills `out` from the first source that succeeds; false when none does.
bool fill_from_first(std::span<const RandomSource> sources, std::span<std::uint8_t> out);

// As fill_from_first, but ends the program with "system randomness
// unavailable" (stderr, abort) when no source delivers.
void fill_or_die(std::span<const RandomSource> sources, std::span<std::uint8_t> out);

// Calls `fill` on consecutive pieces of at most `max_piece` bytes, for
// interfaces whose length is narrower than size_t. Stops at the first
// failure.
bool fill_in_pieces(std::span<std::uint8_t> out, std::size_t max_piece,
                    const std::function<bool(std::span<std::uint8_t>)>& fill);

}  // namespace nimbra::core
