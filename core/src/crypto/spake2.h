// Symmetric SPAKE2 over edwards25519, keyed by the canonical pairing code.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "crypto/secret.h"

namespace nimbra::core {

inline constexpr std::uint8_t PairingRoleSymmetric = 0x53;  // 'S'
inline constexpr std::size_t PairingMessageBytes = 33;
inline constexpr std::size_t PairingMessageChars = 44;

using Scalar = Secret<32>;  // little-endian, reduced modulo l

// HKDF-SHA-256(salt = "", ikm = password, info = "SPAKE2 pw", 48 bytes),
// read big-endian and reduced modulo l.
Scalar password_scalar(std::string_view password);

// State of one side between sending its message and receiving the peer's.
struct Spake2State {
  Scalar x;
  Scalar w;
  std::string password;  // canonical code
  std::string identity;  // room identifier text
  std::array<std::uint8_t, 32> own_element{};
  ~Spake2State();
};

// `random64` is read little-endian and reduced modulo l to give x.
Spake2State spake2_start(std::string_view password, std::string_view identity,
                         std::span<const std::uint8_t, 64> random64);
// 0x53 followed by the own element.
std::array<std::uint8_t, PairingMessageBytes> spake2_message(const Spake2State& state);

// The 32-byte SPAKE2 key, or nothing when the peer's message is refused
// (wrong length, wrong role byte, not a curve point).
std::optional<Key32> spake2_finish(const Spake2State& state, std::span<const std::uint8_t> peer_message);

}  // namespace nimbra::core
