/*
 * Derives a room identifier by BLAKE3 key derivation, under a fixed context, over the normalized
 * code, and makes device identifiers from 16 random bytes; both come back as base64url text.
 */
#include "lib/identifiers.h"

#include <array>

#include "crypto/blake3.h"
#include "crypto/random.h"
#include "lib/b64url.h"
#include "lib/codes.h"

namespace nimbra::core {

std::string derive_room_id(std::string_view code) {
  const std::string canonical = normalize_code(code);
  std::array<std::uint8_t, 32> room{};
  blake3_derive_key(room, "nimbra.room.v2",
                    {reinterpret_cast<const std::uint8_t*>(canonical.data()), canonical.size()});
  return b64url_encode(room);
}

std::string new_device_id() {
  std::array<std::uint8_t, 16> id{};
  random_bytes(id);
  return b64url_encode(id);
}

}  // namespace nimbra::core
