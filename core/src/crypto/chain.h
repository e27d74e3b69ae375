// One-use message keys from a key chain, and sealing with XChaCha20-Poly1305.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/secret.h"

namespace nimbra::core {

// Largest accepted distance between an incoming counter and the next expected one.
inline constexpr std::uint32_t SkipWindow = 64;
// Skipped keys kept per link at most; the oldest go first. Far above
// SkipWindow, so every message within the window of the next expected
// counter still opens.
inline constexpr std::size_t MaxSkippedKeys = 2048;
inline constexpr std::size_t NonceBytes = 24;
inline constexpr std::size_t TagBytes = 16;

struct SendChain {
  std::string room;
  std::string did;  // our own device identifier
  Key32 chain_key;
  std::uint32_t n = 0;
};

struct RecvChain {
  std::string room;
  std::string did;  // the peer's device identifier
  std::map<std::uint32_t, Key32> skipped;
  Key32 chain_key;
  std::uint32_t n = 0;
};

struct Link {
  SendChain send;
  RecvChain recv;
};

struct ChainStep {
  Key32 message_key;
  Key32 next_chain_key;
};

ChainStep chain_step(const Key32& chain_key);
std::vector<std::uint8_t> message_aad(std::string_view room, std::string_view did, std::uint32_t n);

struct Sealed {
  std::uint32_t n;
  std::string blob;
};
// Advances the chain. Ends the program if randomness is unavailable or the
// plaintext exceeds what XChaCha20 can encrypt.
Sealed seal_next(SendChain& chain, std::string_view plaintext);

// Nothing for any failure: malformed, forged, replayed, too old, too far
// ahead, or not UTF-8.
std::optional<std::string> open_message(RecvChain& chain, std::uint32_t n, std::string_view payload);

}  // namespace nimbra::core
