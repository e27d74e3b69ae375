#pragma once
#include <string>

namespace nimbra::relay {
// A fresh connection identifier: 16 random bytes as unpadded base64url
// (22 characters). Needs sodium_init() to have succeeded.
[[nodiscard]] std::string make_cid();
}  // namespace nimbra::relay
