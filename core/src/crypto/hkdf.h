// HKDF with SHA-256 (RFC 5869) on libsodium's HMAC-SHA-256.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "crypto/secret.h"

namespace nimbra::core {

[[nodiscard]] Key32 hkdf_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm);
// Output length up to 255 * 32 bytes.
void hkdf_expand(std::span<std::uint8_t> out, const Key32& prk, std::string_view info);

}  // namespace nimbra::core
