/*
 * Pairs this connection with each peer connection in two steps: start_exchange records the peer,
 * marks it started and returns this side's pairing message from core::spake2_start, and
 * finish_exchange takes that pending state and the peer's message and turns them into a Link with
 * separate send and receive chains. A finish for an id with no pending entry does nothing. All
 * four SessionTables maps are keyed by the same connection id, and forget clears that id from
 * each. Nothing here touches the socket; callers wrap the returned message in an envelope.
 */
#include "session/exchange.h"

#include <array>
#include <cstdint>
#include <utility>

#include "crypto/random.h"
#include "lib/b64url.h"
#include "lib/codes.h"
#include "lib/link_keys.h"
#include "session/envelope.h"

namespace nimbra::session {

// Each table is checked on its own because an id can sit in some and not others; a refused peer,
// for one, stays only in the directory and started_set. Erasing it from started_set lets a
// returning id be paired again.
void SessionTables::forget(std::string_view cid) {
  if (auto it = peer_directory.find(cid); it != peer_directory.end()) peer_directory.erase(it);
  if (auto it = pending_exchanges.find(cid); it != pending_exchanges.end()) pending_exchanges.erase(it);
  if (auto it = link_table.find(cid); it != link_table.end()) link_table.erase(it);
  if (auto it = started_set.find(cid); it != started_set.end()) started_set.erase(it);
}

std::optional<std::string> start_exchange(SessionTables& tables, std::string_view cid, std::string_view did,
                                          std::optional<std::string_view> label, std::string_view code,
                                          std::string_view room) {
  // own_cid comes from the "joined" envelope; until it is set, this check rejects nothing.
  if (tables.own_cid && *tables.own_cid == cid) return std::nullopt;
  // Over-long ids are refused before anything is stored.
  if (cid.size() > MaxIdBytes || did.size() > MaxIdBytes) return std::nullopt;

  if (auto it = tables.peer_directory.find(cid); it == tables.peer_directory.end()) {
    // Once MaxPeers ids are known, new ones are dropped, while a known peer still gets its label
    // refreshed below.
    if (tables.peer_directory.size() >= MaxPeers) return std::nullopt;
    tables.peer_directory.emplace(std::string(cid), PeerEntry{std::string(did), label ? clip_utf8(*label, MaxLabelBytes)
                                                                                      : std::string("device")});
  } else if (label) {
    it->second.label = clip_utf8(*label, MaxLabelBytes);
  }

  // Every started connection is in the directory, so the directory's bound
  // holds for exchanges and links too.
  if (!tables.started_set.emplace(cid).second) return std::nullopt;

  std::array<std::uint8_t, 64> random64{};
  core::random_bytes(random64);
  std::unique_ptr<PendingExchange> pending(
      new PendingExchange{core::spake2_start(core::normalize_code(code), room, random64), {}});
  // The random bytes are wiped as soon as the state holds what it needs.
  core::wipe(random64);
  const auto message = core::spake2_message(pending->state);
  pending->own_msg = core::b64url_encode(message);
  std::string text = pending->own_msg;
  tables.pending_exchanges.insert_or_assign(std::string(cid), std::move(pending));
  return text;
}

FinishResult finish_exchange(SessionTables& tables, std::string_view from, std::string_view did,
                             std::string_view msg, std::string_view own_did, std::string_view room) {
  auto it = tables.pending_exchanges.find(from);
  if (it == tables.pending_exchanges.end()) return FinishResult::NotPending;
  // The state is moved out and the entry erased before any check, so a refused message also ends
  // the exchange, and with the id still in started_set no new one begins.
  const std::unique_ptr<PendingExchange> pending = std::move(it->second);
  tables.pending_exchanges.erase(it);

  const auto peer_message = core::b64url_decode(msg);
  // The message must decode, have exactly PairingMessageBytes bytes and start with the symmetric
  // role byte; otherwise spake2_finish is never called.
  if (!peer_message || peer_message->size() != core::PairingMessageBytes ||
      (*peer_message)[0] != core::PairingRoleSymmetric) {
    return FinishResult::Refused;
  }
  std::optional<core::Key32> spake_key = core::spake2_finish(pending->state, *peer_message);
  if (!spake_key) return FinishResult::Refused;

  // The encoded texts are passed as sent and received, not the decoded bytes, together with both
  // device ids.
  core::LinkKeys keys = core::derive_link_keys(*spake_key, room, own_did, did, pending->own_msg, msg);
  core::Link link;
  link.send.room = std::string(room);
  link.send.did = std::string(own_did);
  link.send.chain_key = keys.send_key;
  link.recv.room = std::string(room);
  link.recv.did = std::string(did);
  link.recv.chain_key = keys.recv_key;
  // Replaces any earlier link held for this id.
  tables.link_table.insert_or_assign(std::string(from), std::move(link));
  return FinishResult::Linked;
}

}  // namespace nimbra::session
