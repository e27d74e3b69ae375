/*
 * Implements HKDF-SHA-256 on libsodium's streaming HMAC. Extract turns a salt and input key
 * material into a 32-byte pseudorandom key. Expand stretches that key to the requested length by
 * chaining HMAC blocks. Each HMAC state is wiped after use.
 */
#include "crypto/hkdf.h"

#include <sodium.h>

#include <algorithm>
#include <cassert>

namespace nimbra::core {

Key32 hkdf_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm) {
  // HMAC zero-pads its key, so an empty salt is the all-zero salt of RFC 5869.
  // libsodium declares its pointers non-null even for length 0.
  static constexpr std::uint8_t none = 0;
  Key32 prk;
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, salt.empty() ? &none : salt.data(), salt.size());
  crypto_auth_hmacsha256_update(&state, ikm.empty() ? &none : ikm.data(), ikm.size());
  crypto_auth_hmacsha256_final(&state, prk.data());
  sodium_memzero(&state, sizeof state);
  return prk;
}

void hkdf_expand(std::span<std::uint8_t> out, const Key32& prk, std::string_view info) {
  // The block counter is one byte, so 255 blocks of 32 bytes is the most RFC 5869 allows.
  assert(out.size() <= 255 * 32);
  Key32 block;
  std::size_t done = 0;
  // Block i is HMAC(prk, previous block || info || i); for 48 bytes, block 1 supplies 32 and block
  // 2 the last 16.
  for (std::uint8_t i = 1; done < out.size(); ++i) {
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, prk.data(), prk.size());
    if (i > 1) crypto_auth_hmacsha256_update(&state, block.data(), block.size());
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const std::uint8_t*>(info.empty() ? "" : info.data()),
                                  info.size());
    crypto_auth_hmacsha256_update(&state, &i, 1);
    crypto_auth_hmacsha256_final(&state, block.data());
    sodium_memzero(&state, sizeof state);
    const std::size_t take = std::min(block.size(), out.size() - done);
    std::copy_n(block.bytes.begin(), take, out.begin() + static_cast<std::ptrdiff_t>(done));
    done += take;
  }
}

}  // namespace nimbra::core
