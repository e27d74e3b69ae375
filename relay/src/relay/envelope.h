#pragma once
// What the relay does with one text frame from a member, and the envelopes
// it writes itself. No I/O: the server carries out the decision.

#include <string>
#include <string_view>
#include <vector>

#include "relay/room_table.h"
#include "wire/relay_protocol.h"

namespace nimbra::relay {

enum class Action {
  Ignore,   // not JSON, not an object, unknown type, or missing members
  Pong,     // answer with the pong envelope
  Forward,  // send `payload` to the member whose cid is `target`
  Remove,   // close the member whose cid is `target`
  Expire,   // end the whole room
};

struct Decision {
  Action action = Action::Ignore;
  std::string target;
  std::string payload;
};

struct Sender {
  std::string_view cid;
  std::string_view did;
};

// Only "pake" and "text" travel between members: anything else a client
// sends is either for the relay itself or dropped, so a peer cannot forge
// relay envelopes ("joined", "presence", "error") towards another member.
[[nodiscard]] Decision route_envelope(std::string_view text, const Sender& sender);

using wire::PongEnvelope;

// {"type":"joined","cid":own,"peers":[...]} for the new member.
[[nodiscard]] std::string joined_envelope(std::string_view own_cid, const std::vector<Member>& members);
// {"type":"presence","peers":[...]} for everyone else.
[[nodiscard]] std::string presence_envelope(const std::vector<Member>& members);

}  // namespace nimbra::relay
