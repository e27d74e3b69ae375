#include <sodium.h>

#include "crypto/random_sources.h"

namespace nimbra::core {

const std::vector<RandomSource>& system_random_sources() {
  // libsodium reads getrandom() or /dev/urandom; sodium_init fails only when
  // neither can be opened.
  static const std::vector<RandomSource> sources{
      {"libsodium", [](std::span<std::uint8_t> out) {
         if (sodium_init() < 0) return false;
         randombytes_buf(out.data(), out.size());
         return true;
       }}};
  return sources;
}

}  // namespace nimbra::core
