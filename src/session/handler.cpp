/*
 * Routes each relay frame by its "type" member to one handler, which updates ConnectionState,
 * logs, posts events and collects envelopes to send and any terminal reason in EnvelopeActions.
 * "joined" records our own id and starts exchanges with listed peers; "presence" forgets ids no
 * longer listed and starts exchanges with new ones; "pake" answers and completes an exchange;
 * "text" opens a sealed message with the sender's receive chain; "error" either ends the session
 * or shows the relay's message. Frames that are not JSON, or carry another type, yield no actions.
 * Most handlers post a fresh status line afterwards.
 */
#include "session/handler.h"

#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "session/envelope.h"
#include "wire/relay_protocol.h"

namespace nimbra::session {

namespace json = boost::json;

namespace {

// Null when the envelope is not an object or "peers" is missing or not an array; callers then see
// an empty list.
const json::array* peers_of(const json::value& envelope) {
  const json::object* object = envelope.if_object();
  if (object == nullptr) return nullptr;
  const json::value* peers = object->if_contains("peers");
  return peers == nullptr ? nullptr : peers->if_array();
}

// A missing or non-string "state" compares unequal to "here", so such records count as absent.
bool is_here(const json::value& record) { return string_member(record, "state") == std::optional<std::string>("here"); }

// A member of a "joined" or "presence" list.
struct Listed {
  std::string cid;
  std::optional<std::string> did;
  std::optional<std::string> label;
};

// The members present in a list, at most MaxPeers of them, so a list of any
// length costs no more than a full room would.
std::vector<Listed> listed_here(const json::value& envelope) {
  std::vector<Listed> out;
  const json::array* peers = peers_of(envelope);
  if (peers == nullptr) return out;
  for (const json::value& record : *peers) {
    // The cap counts kept members, not records read: non-present records do not fill it.
    if (out.size() >= MaxPeers) break;
    if (!is_here(record)) continue;
    auto cid = string_member(record, "cid");
    // A record without a string cid, or with one over MaxIdBytes, is skipped and the scan goes on.
    if (!cid || cid->size() > MaxIdBytes) continue;
    out.push_back({std::move(*cid), string_member(record, "did"), string_member(record, "label")});
  }
  return out;
}

void on_joined(ConnectionState& state, const json::value& envelope, const RoomIdentity& me, EnvelopeActions& actions,
               const LogSink& log, const EventSink& post) {
  state.joined = true;
  // Set before the loop so start_exchange skips our own entry in the list; a missing "cid" leaves
  // own_cid empty.
  state.tables.own_cid = string_member(envelope, "cid");
  for (const Listed& peer : listed_here(envelope)) {
    // Here only the device id is required; a peer without a label is recorded as "device".
    if (!peer.did) continue;
    if (auto msg = start_exchange(state.tables, peer.cid, *peer.did,
                                  peer.label ? std::optional<std::string_view>(*peer.label) : std::nullopt, me.code,
                                  me.room)) {
      actions.sends.push_back(pake_envelope(*msg, peer.cid));
    }
  }
  log("joined");
  post(status_event(status_line(state.tables)));
}

void on_presence(ConnectionState& state, const json::value& envelope, const RoomIdentity& me,
                 EnvelopeActions& actions, const EventSink& post) {
  const std::vector<Listed> listed = listed_here(envelope);
  std::set<std::string, std::less<>> here;
  for (const Listed& peer : listed) here.insert(peer.cid);
  // known gathers the ids of all four tables; any id not present in this list is forgotten.
  // Example: a peer refused earlier lives only in started_set and the directory, and once it drops
  // off the list both entries go, so it may pair again under that id.
  std::set<std::string, std::less<>> known(state.tables.started_set.begin(), state.tables.started_set.end());
  for (const auto& [cid, entry] : state.tables.peer_directory) known.insert(cid);
  for (const auto& [cid, link] : state.tables.link_table) known.insert(cid);
  for (const auto& [cid, pending] : state.tables.pending_exchanges) known.insert(cid);
  for (const std::string& cid : known) {
    if (!here.contains(cid)) state.tables.forget(cid);
  }

  for (const Listed& peer : listed) {
    // Unlike "joined", both device id and label are required here.
    if (!peer.did || !peer.label) continue;
    if (auto msg = start_exchange(state.tables, peer.cid, *peer.did, *peer.label, me.code, me.room)) {
      actions.sends.push_back(pake_envelope(*msg, peer.cid));
    } else if (auto it = state.tables.peer_directory.find(peer.cid); it != state.tables.peer_directory.end()) {
      it->second.label = clip_utf8(*peer.label, MaxLabelBytes);
    }
  }
  post(status_event(status_line(state.tables)));
}

void on_pake(ConnectionState& state, const json::value& envelope, const RoomIdentity& me, EnvelopeActions& actions,
             const LogSink& log, const EventSink& post) {
  const std::string from = string_member_or_empty(envelope, "from");
  const std::string did = string_member_or_empty(envelope, "did");
  const std::string msg = string_member_or_empty(envelope, "msg");
  // Absent members read as empty, so a frame lacking any of them is dropped.
  if (from.empty() || did.empty() || msg.empty()) return;
  if (from.size() > MaxIdBytes || did.size() > MaxIdBytes) return;
  // A pake from a peer we have not started with yet makes us start now and answer, so
  // finish_exchange below finds a pending entry; for a peer already started this returns nothing
  // and nothing is sent.
  if (auto own = start_exchange(state.tables, from, did, std::nullopt, me.code, me.room)) {
    actions.sends.push_back(pake_envelope(*own, from));
  }
  switch (finish_exchange(state.tables, from, did, msg, me.did, me.room)) {
    // Also the case for a repeated pake after the first one finished or was refused, since the
    // pending entry is gone.
    case FinishResult::NotPending:
      break;
    case FinishResult::Refused:
      log("handshake failed");
      break;
    case FinishResult::Linked:
      log("channel up");
      post(status_event(status_line(state.tables)));
      break;
  }
}

// A JSON object with "mid" and a string "text" carries the text; anything
// else that opened is handed on exactly as it is.
std::string text_to_hand_on(std::string plaintext) {
  // Example: {"mid":1,"text":"hi"} yields "hi"; {"text":"hi"} without "mid", or a plain non-JSON
  // "hi", is handed on whole.
  if (auto value = parse_envelope(plaintext)) {
    if (const json::object* object = value->if_object()) {
      const json::value* text = object->if_contains("text");
      if (object->contains("mid") && text != nullptr && text->is_string()) return std::string(text->get_string());
    }
  }
  return plaintext;
}

void on_text(ConnectionState& state, const json::value& envelope, const LogSink& log, const EventSink& post) {
  const std::string from = string_member_or_empty(envelope, "from");
  // A missing or invalid "n" becomes 4294967295 and is passed to open_message unchanged.
  const std::uint32_t n = counter_member(envelope, "n");
  const std::string blob = string_member_or_empty(envelope, "blob");
  auto link = state.tables.link_table.find(from);
  if (link == state.tables.link_table.end()) {
    // Text from an unlinked id is dropped without counting as a failed open.
    log("text for unknown channel");
    return;
  }
  std::optional<std::string> plaintext = core::open_message(link->second.recv, n, blob);
  if (!plaintext) {
    ++state.failed_opens;
    log("text failed to open");
    // The counter is per connection, across all peers; the hint is posted only on the first
    // failure of a run, and a success resets the count so a later run shows it again.
    if (state.failed_opens == 1) post(status_event(std::string(StatusOpenFailedHint)));
    return;
  }
  state.failed_opens = 0;
  SessionEvent event;
  event.kind = SessionEvent::Kind::TextReceived;
  if (auto peer = state.tables.peer_directory.find(from); peer != state.tables.peer_directory.end()) {
    // The label stays empty when the sender is not in the directory.
    event.label = peer->second.label;
  }
  event.text = text_to_hand_on(std::move(*plaintext));
  // Only the character count is logged, never the text.
  log("text open ok chars " + std::to_string(count_scalars(event.text)));
  post(std::move(event));
}

void on_error(const json::value& envelope, EnvelopeActions& actions, const EventSink& post) {
  const std::string code = string_member_or_empty(envelope, "code");
  // A code with a known reason ends the session; any other error shows the relay's message clipped
  // to MaxStatusBytes, or "error" when it has none.
  if (auto reason = error_code_reason(code)) {
    actions.terminal = std::move(reason);
    return;
  }
  post(status_event(clip_utf8(string_member(envelope, "message").value_or("error"), MaxStatusBytes)));
}

}  // namespace

EnvelopeActions handle_envelope(ConnectionState& state, std::string_view frame, const RoomIdentity& me,
                                const LogSink& log, const EventSink& post) {
  EnvelopeActions actions;
  const std::optional<json::value> envelope = parse_envelope(frame);
  if (!envelope) return actions;
  const std::string type = string_member_or_empty(*envelope, "type");
  if (type == wire::TypeJoined) {
    on_joined(state, *envelope, me, actions, log, post);
  } else if (type == wire::TypePresence) {
    on_presence(state, *envelope, me, actions, post);
  } else if (type == wire::TypePake) {
    on_pake(state, *envelope, me, actions, log, post);
  } else if (type == wire::TypeText) {
    on_text(state, *envelope, log, post);
  } else if (type == wire::TypeError) {
    on_error(*envelope, actions, post);
  }
  return actions;
}

SessionEvent status_event(std::string text) {
  SessionEvent event;
  event.kind = SessionEvent::Kind::Status;
  event.text = std::move(text);
  return event;
}

std::string status_line(const SessionTables& tables) {
  const std::size_t links = tables.link_table.size();
  // Example: two links give "linked · 2 channels", one gives "linked · 1 channel"; with no link
  // but a known peer or pending exchange the line is "connecting device…".
  if (links >= 1) return "linked \u00B7 " + std::to_string(links) + " channel" + (links == 1 ? "" : "s");
  if (!tables.peer_directory.empty() || !tables.pending_exchanges.empty()) return "connecting device\u2026";
  return "waiting for a device";
}

}  // namespace nimbra::session
