// Pairing bookkeeping of one connection: which peer connections are known,
// which exchanges were begun, and the links that came out of them. Owned by
// the connection's task; nothing here locks.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "crypto/chain.h"
#include "crypto/spake2.h"

namespace nimbra::session {

// What one connection takes from its relay, far above any real room (the
// relay admits 16 members): peer connections known, and so exchanges and
// links; the length of connection and device ids (the relay's are 22 and at
// most 64 characters); the length of a label, as the relay limits it.
inline constexpr std::size_t MaxPeers = 64;
inline constexpr std::size_t MaxIdBytes = 128;
inline constexpr std::size_t MaxLabelBytes = 128;

struct PeerEntry {
  std::string did;
  std::string label;  // "device" when the peer gave none
};

struct PendingExchange {
  core::Spake2State state;
  std::string own_msg;  // exactly as sent, it feeds the link keys
};

// All keyed by the relay's connection id, compared byte for byte.
struct SessionTables {
  std::optional<std::string> own_cid;
  std::map<std::string, PeerEntry, std::less<>> peer_directory;
  std::map<std::string, std::unique_ptr<PendingExchange>, std::less<>> pending_exchanges;
  std::map<std::string, core::Link, std::less<>> link_table;
  // Stays after an exchange ends, so a failed peer connection is never paired
  // again until it reconnects under a new id.
  std::set<std::string, std::less<>> started_set;

  // Forgets a connection that left the room, keys included.
  void forget(std::string_view cid);
};

// The own pairing message to send to `cid`, or nothing when no exchange is to
// be begun (our own connection, or one already started). A connection beyond
// MaxPeers, or with an id longer than MaxIdBytes, is not recorded at all;
// labels are clipped to MaxLabelBytes.
std::optional<std::string> start_exchange(SessionTables& tables, std::string_view cid, std::string_view did,
                                          std::optional<std::string_view> label, std::string_view code,
                                          std::string_view room);

enum class FinishResult {
  NotPending,  // no exchange waiting for this connection: ignored silently
  Refused,     // the message was not a valid pairing message
  Linked,      // a new link replaced any earlier one for this connection
};

FinishResult finish_exchange(SessionTables& tables, std::string_view from, std::string_view did,
                             std::string_view msg, std::string_view own_did, std::string_view room);

}  // namespace nimbra::session
