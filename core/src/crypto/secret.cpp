#include "crypto/secret.h"

#include <sodium.h>

namespace nimbra::core {
namespace {
// libsodium picks its fastest primitives and seeds its generator here; every
// core operation is reached through this file (wipe), so it is always linked.
[[maybe_unused]] const int sodium_ready = sodium_init();
}  // namespace

void wipe(std::span<std::uint8_t> bytes) { sodium_memzero(bytes.data(), bytes.size()); }

}  // namespace nimbra::core
