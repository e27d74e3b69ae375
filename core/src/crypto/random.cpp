/*
 * Draws randomness from the platform's sources in order and ends the program when none delivers.
 */
#include "crypto/random.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "crypto/random_sources.h"

namespace nimbra::core {

bool fill_from_first(std::span<const RandomSource> sources, std::span<std::uint8_t> out) {
  // any_of stops at the first source that reports success, so later sources run only after earlier
  // ones fail.
  return std::any_of(sources.begin(), sources.end(), [&](const RandomSource& s) { return s.fill(out); });
}

void fill_or_die(std::span<const RandomSource> sources, std::span<std::uint8_t> out) {
  if (!fill_from_first(sources, out)) {
    std::fputs("system randomness unavailable\n", stderr);
    std::abort();
  }
}

bool fill_in_pieces(std::span<std::uint8_t> out, std::size_t max_piece,
                    const std::function<bool(std::span<std::uint8_t>)>& fill) {
  while (!out.empty()) {
    // For 10 bytes with max_piece 4, fill sees pieces of 4, 4 and 2 bytes.
    const std::size_t n = std::min(out.size(), max_piece);
    if (!fill(out.first(n))) return false;
    out = out.subspan(n);
  }
  return true;
}

void random_bytes(std::span<std::uint8_t> out) { fill_or_die(system_random_sources(), out); }

}  // namespace nimbra::core
