#include "crypto/random.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

namespace nimbra::core {

void random_bytes(std::span<std::uint8_t> out) {
  // sodium_init fails only when the system generator cannot be opened.
  if (sodium_init() < 0) {
    std::fputs("system randomness unavailable\n", stderr);
    std::abort();
  }
  randombytes_buf(out.data(), out.size());
}

}  // namespace nimbra::core
