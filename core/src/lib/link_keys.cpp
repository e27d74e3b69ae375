/*
 * Builds a link's key schedule. A BLAKE3 transcript over room, both device ids and both pairing
 * messages, each length-prefixed and placed by which device id sorts lower, salts an HKDF extract
 * of the SPAKE2 key. Two expansions of that give the a2b and b2a chain keys, and the lower side
 * sends with a2b. Since the order rests only on the ids, both ends hash the same transcript and
 * get mirrored keys.
 */
#include "lib/link_keys.h"

#include <algorithm>

#include "crypto/blake3.h"
#include "crypto/hkdf.h"

namespace nimbra::core {
namespace {

void feed_with_length(Blake3Hasher& hasher, std::string_view item) {
  // A 4-byte big-endian length before each item keeps boundaries unambiguous: ("ab","c") and
  // ("a","bc") hash differently. Length 5 gives the bytes 00 00 00 05.
  const auto n = static_cast<std::uint32_t>(item.size());
  const std::uint8_t length[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                  static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  hasher.update(length);
  hasher.update(item);
}

// Byte-wise comparison of the UTF-8 bytes; equal identifiers make us the
// higher side, so both ends of a misconfigured pair take role b.
bool own_is_lower(std::string_view own_did, std::string_view peer_did) {
  return std::lexicographical_compare(own_did.begin(), own_did.end(), peer_did.begin(), peer_did.end(),
                                      [](char a, char b) {
                                        return static_cast<unsigned char>(a) < static_cast<unsigned char>(b);
                                      });
}

}  // namespace

Hash32 link_transcript_hash(std::string_view room, std::string_view own_did, std::string_view peer_did,
                            std::string_view own_msg, std::string_view peer_msg) {
  const bool own_low = own_is_lower(own_did, peer_did);
  Blake3Hasher hasher;
  feed_with_length(hasher, room);
  feed_with_length(hasher, own_low ? own_did : peer_did);
  feed_with_length(hasher, own_low ? peer_did : own_did);
  feed_with_length(hasher, own_low ? own_msg : peer_msg);
  feed_with_length(hasher, own_low ? peer_msg : own_msg);
  Hash32 out{};
  hasher.finalize(out);
  return out;
}

LinkKeys derive_link_keys(Key32& spake_key, std::string_view room, std::string_view own_did,
                          std::string_view peer_did, std::string_view own_msg, std::string_view peer_msg) {
  const Hash32 transcript = link_transcript_hash(room, own_did, peer_did, own_msg, peer_msg);
  Key32 prk = hkdf_extract(transcript, spake_key.span());
  // Once prk holds the SPAKE2 key's entropy the caller's copy is wiped, as the header promises.
  wipe(spake_key.bytes);
  Key32 a2b;
  Key32 b2a;
  hkdf_expand(a2b.bytes, prk, "nimbra.v2.a2b");
  hkdf_expand(b2a.bytes, prk, "nimbra.v2.b2a");
  // prk, a2b and b2a wipe themselves on scope exit.
  if (own_is_lower(own_did, peer_did)) return LinkKeys{a2b, b2a};
  // The higher side sends with b2a and receives on a2b, the mirror of the lower peer.
  return LinkKeys{b2a, a2b};
}

}  // namespace nimbra::core
