// The key schedule of a link: the two initial chain keys, bound to the room,
// both device identifiers and both pairing messages.
#pragma once

#include <string_view>

#include "crypto/secret.h"

namespace nimbra::core {

struct LinkKeys {
  Key32 send_key;  // initial chain key of our own sending direction
  Key32 recv_key;  // initial chain key of the peer's sending direction
};

// Independent of which side computes it. The pairing messages are their
// base64url texts exactly as sent and received.
Hash32 link_transcript_hash(std::string_view room, std::string_view own_did, std::string_view peer_did,
                            std::string_view own_msg, std::string_view peer_msg);

// Wipes `spake_key` before returning.
LinkKeys derive_link_keys(Key32& spake_key, std::string_view room, std::string_view own_did,
                          std::string_view peer_did, std::string_view own_msg, std::string_view peer_msg);

}  // namespace nimbra::core
