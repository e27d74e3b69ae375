#include "crypto/chain.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

#include "crypto/blake3.h"
#include "crypto/random.h"
#include "lib/b64url.h"
#include "lib/utf8.h"

namespace nimbra::core {
namespace {

std::optional<std::string> open_with_key(const Key32& message_key, std::span<const std::uint8_t> aad,
                                         std::string_view payload) {
  const auto sealed = b64url_decode(payload);
  if (!sealed || sealed->size() < NonceBytes + TagBytes) return std::nullopt;
  const std::size_t body = sealed->size() - NonceBytes;
  if (body - TagBytes > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX) return std::nullopt;
  std::string plain(body - TagBytes, '\0');
  unsigned long long plain_len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<std::uint8_t*>(plain.data()), &plain_len,
                                                 nullptr, sealed->data() + NonceBytes, body, aad.data(),
                                                 aad.size(), sealed->data(), message_key.data()) != 0) {
    return std::nullopt;
  }
  return plain;
}

// Replaces the chain key with its successor, handing back the message key.
Key32 advance(Key32& chain_key) {
  ChainStep step = chain_step(chain_key);
  chain_key = step.next_chain_key;
  return step.message_key;
}

}  // namespace

ChainStep chain_step(const Key32& chain_key) {
  ChainStep step;
  blake3_derive_key(step.message_key.bytes, "nimbra.v2.msg", chain_key.span());
  blake3_derive_key(step.next_chain_key.bytes, "nimbra.v2.chain", chain_key.span());
  return step;
}

std::vector<std::uint8_t> message_aad(std::string_view room, std::string_view did, std::uint32_t n) {
  std::vector<std::uint8_t> aad;
  aad.reserve(room.size() + did.size() + 6);
  aad.insert(aad.end(), room.begin(), room.end());
  aad.push_back(0xFF);
  aad.insert(aad.end(), did.begin(), did.end());
  aad.push_back(0xFF);
  for (int shift = 24; shift >= 0; shift -= 8) aad.push_back(static_cast<std::uint8_t>(n >> shift));
  return aad;
}

Sealed seal_next(SendChain& chain, std::string_view plaintext) {
  if (plaintext.size() > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX) {
    // The block counter would wrap; no caller can recover from this.
    std::fputs("plaintext too long to seal\n", stderr);
    std::abort();
  }
  const std::uint32_t n = chain.n;
  const Key32 message_key = advance(chain.chain_key);
  const auto aad = message_aad(chain.room, chain.did, n);
  std::vector<std::uint8_t> sealed(NonceBytes + plaintext.size() + TagBytes);
  random_bytes(std::span(sealed).first(NonceBytes));
  unsigned long long sealed_len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data() + NonceBytes, &sealed_len,
                                             reinterpret_cast<const std::uint8_t*>(plaintext.data()),
                                             plaintext.size(), aad.data(), aad.size(), nullptr, sealed.data(),
                                             message_key.data());
  ++chain.n;
  return Sealed{n, b64url_encode(sealed)};
}

std::optional<std::string> open_message(RecvChain& chain, std::uint32_t m, std::string_view payload) {
  const auto aad = message_aad(chain.room, chain.did, m);
  std::optional<std::string> plain;

  if (auto it = chain.skipped.find(m); it != chain.skipped.end()) {
    // A stored key is used up by any attempt, so a forged copy burns it too.
    const Key32 key = it->second;
    chain.skipped.erase(it);
    plain = open_with_key(key, aad, payload);
  } else {
    if (m < chain.n || m - chain.n > SkipWindow) return std::nullopt;
    while (chain.n < m) {
      chain.skipped.insert_or_assign(chain.n, advance(chain.chain_key));
      ++chain.n;
    }
    // Bound the memory a broken or hostile peer can make us hold; the oldest
    // keys are the least likely to still be needed, and everything within
    // the window of n stays because the cap is far above it.
    while (chain.skipped.size() > MaxSkippedKeys) chain.skipped.erase(chain.skipped.begin());

    ChainStep step = chain_step(chain.chain_key);
    plain = open_with_key(step.message_key, aad, payload);
    if (plain) {
      chain.chain_key = step.next_chain_key;
      ++chain.n;
    }
  }

  if (!plain || !is_valid_utf8(*plain)) {
    return std::nullopt;
  }
  return plain;
}

}  // namespace nimbra::core
