/*
 * Runs symmetric SPAKE2 over edwards25519 for pairing. spake2_start turns the password into a
 * scalar w, reduces 64 caller-supplied bytes to a secret scalar x, and computes the element x·B +
 * w·S. spake2_message sends that element behind a role byte. spake2_finish checks the peer's
 * message, subtracts w·S, multiplies by x to reach the shared point K, and hashes a transcript
 * into the key. The transcript holds hashes of the password and identity, so both must match for
 * the two keys to agree.
 */
#include "crypto/spake2.h"

#include <sodium.h>

#include <algorithm>

#include "crypto/hkdf.h"

namespace nimbra::core {
namespace {

// The blinding element of the symmetric role in the common edwards25519
// SPAKE2 parameter set.
constexpr std::array<std::uint8_t, 32> ElementS = {
    0x6f, 0x00, 0xda, 0xe8, 0x7c, 0x1b, 0xe1, 0xa7, 0x3b, 0x59, 0x22, 0xef, 0x43, 0x1c, 0xd8, 0xf5,
    0x78, 0x79, 0x56, 0x9c, 0x22, 0x2d, 0x22, 0xb1, 0xcd, 0x71, 0xe8, 0x54, 0x6a, 0xb8, 0xe6, 0xf1};

using Point = std::array<std::uint8_t, 32>;

// w·S; only fails for w = 0, which happens with probability 2^-252.
Point blinding(const Scalar& w) {
  Point ws{};
  if (crypto_scalarmult_ed25519_noclamp(ws.data(), w.data(), ElementS.data()) != 0) ws.fill(0);
  return ws;
}

void sha256(std::uint8_t* out, std::string_view text) {
  crypto_hash_sha256(out, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

}  // namespace

Scalar password_scalar(std::string_view password) {
  const Key32 prk = hkdf_extract({}, {reinterpret_cast<const std::uint8_t*>(password.data()), password.size()});
  Secret<48> okm;
  // Taking 48 bytes instead of 32 makes the reduction modulo the group order close to uniform.
  hkdf_expand(okm.bytes, prk, "SPAKE2 pw");
  // The 48 bytes are one big-endian number; libsodium reduces little-endian.
  Secret<64> wide;
  // The reversed bytes fill the low 48 of 64 zeroed bytes, so the top 16 stay zero.
  std::reverse_copy(okm.bytes.begin(), okm.bytes.end(), wide.bytes.begin());
  Scalar w;
  crypto_core_ed25519_scalar_reduce(w.data(), wide.data());
  return w;
}

Spake2State::~Spake2State() { wipe(own_element); }

Spake2State spake2_start(std::string_view password, std::string_view identity,
                         std::span<const std::uint8_t, 64> random64) {
  Spake2State state;
  state.password = std::string(password);
  state.identity = std::string(identity);
  state.w = password_scalar(password);
  Secret<64> wide;
  std::copy(random64.begin(), random64.end(), wide.bytes.begin());
  crypto_core_ed25519_scalar_reduce(state.x.data(), wide.data());

  Point xb{};
  crypto_scalarmult_ed25519_base_noclamp(xb.data(), state.x.data());
  const Point ws = blinding(state.w);
  crypto_core_ed25519_add(state.own_element.data(), xb.data(), ws.data());
  return state;
}

std::array<std::uint8_t, PairingMessageBytes> spake2_message(const Spake2State& state) {
  std::array<std::uint8_t, PairingMessageBytes> message{};
  message[0] = PairingRoleSymmetric;
  std::copy(state.own_element.begin(), state.own_element.end(), message.begin() + 1);
  return message;
}

std::optional<Key32> spake2_finish(const Spake2State& state, std::span<const std::uint8_t> peer_message) {
  // Any other length or role byte is refused before the point is decoded.
  if (peer_message.size() != PairingMessageBytes || peer_message[0] != PairingRoleSymmetric) return std::nullopt;
  Point y{};
  std::copy(peer_message.begin() + 1, peer_message.end(), y.begin());
  // Also refuses non-canonical encodings, small-order points and points
  // outside the prime-order subgroup: none comes from an honest peer, and
  // each would let an attacker steer K.
  if (!crypto_core_ed25519_is_valid_point(y.data())) return std::nullopt;

  const Point ws = blinding(state.w);
  Point unblinded{};
  // For an honest peer this leaves y·B, so both sides reach the same K, which is x·y·B.
  if (crypto_core_ed25519_sub(unblinded.data(), y.data(), ws.data()) != 0) return std::nullopt;
  Secret<32> k;
  // Fails when Y = w·S, which would make K the identity.
  if (crypto_scalarmult_ed25519_noclamp(k.data(), state.x.data(), unblinded.data()) != 0) return std::nullopt;

  // Each side sees the two elements in swapped roles, so sorting them by bytes gives both parties
  // the same transcript order.
  const bool own_first = std::lexicographical_compare(state.own_element.begin(), state.own_element.end(),
                                                      y.begin(), y.end());
  // Layout: SHA-256 of the password at 0, SHA-256 of the identity at 32, the lower element at 64,
  // the higher at 96, and K at 128.
  Secret<160> transcript;
  sha256(transcript.data(), state.password);
  sha256(transcript.data() + 32, state.identity);
  const Point& first = own_first ? state.own_element : y;
  const Point& second = own_first ? y : state.own_element;
  std::copy(first.begin(), first.end(), transcript.bytes.begin() + 64);
  std::copy(second.begin(), second.end(), transcript.bytes.begin() + 96);
  std::copy(k.bytes.begin(), k.bytes.end(), transcript.bytes.begin() + 128);

  Key32 key;
  // k and transcript are Secrets, so their destructors wipe them when the function returns.
  crypto_hash_sha256(key.data(), transcript.data(), transcript.size());
  return key;
}

}  // namespace nimbra::core
