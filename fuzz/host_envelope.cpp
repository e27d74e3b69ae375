// The host's side of a relay connection: one ConnectionState fed a sequence
// of frames, one per input line. A line that starts with '!' is not sent as
// is but makes an honest peer of this run act, so the fuzzer reaches linked
// channels and genuine texts:
//   !pake CID        the peer at CID starts a fresh exchange with the host
//                    and finishes it with the host's latest message to CID
//   !text CID TEXT   the peer seals {"mid":..,"text":TEXT} on its link
//   !raw CID TEXT    the peer seals TEXT itself
//   !replay CID      the last genuine text frame from CID again
// Any other line, ill-formed or not, is a frame from the relay.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "crypto/chain.h"
#include "fuzz_support.h"
#include "lib/b64url.h"
#include "lib/identifiers.h"
#include "lib/utf8.h"
#include "session/envelope.h"
#include "session/handler.h"

namespace {

using namespace nimbra;
namespace json = boost::json;

constexpr std::string_view Code = "AB12CD";
constexpr std::string_view HostDid = "hostDeviceId0000000000";

struct HonestPeer {
  session::SessionTables tables;  // its own view: the host is "host"
  std::string last_text_frame;
};

struct Harness {
  session::RoomIdentity me{std::string(Code), std::string(HostDid), core::derive_room_id(Code)};
  session::ConnectionState state;
  std::map<std::string, HonestPeer> peers;
  std::map<std::string, std::string> host_msgs;  // latest pake message the host sent to each cid
  // Counters that opened, per link (named by the host's sending key, which
  // the host never advances).
  std::map<std::vector<std::uint8_t>, std::set<std::uint32_t>> opened;
  // Cids from which the relay sent text frames the harness did not make:
  // those may legitimately use up keys a genuine text needs later.
  std::set<std::string> tampered;

  std::vector<std::string> logs;
  std::vector<session::SessionEvent> events;

  void frame(std::string_view text) {
    logs.clear();
    events.clear();
    const auto parsed = session::parse_envelope(text);
    const std::string type = parsed ? session::string_member_or_empty(*parsed, "type") : "";
    const std::string from = parsed ? session::string_member_or_empty(*parsed, "from") : "";
    const std::uint32_t n = parsed ? session::counter_member(*parsed, "n") : 0;
    // The link a text would open on, before the frame can change anything.
    std::vector<std::uint8_t> link_id;
    if (auto it = state.tables.link_table.find(from); it != state.tables.link_table.end()) {
      link_id.assign(it->second.send.chain_key.bytes.begin(), it->second.send.chain_key.bytes.end());
    }

    const session::EnvelopeActions actions = session::handle_envelope(
        state, text, me, [&](std::string_view line) { logs.emplace_back(line); },
        [&](session::SessionEvent e) { events.push_back(std::move(e)); });

    for (const std::string& send : actions.sends) {
      const auto out = session::parse_envelope(send);
      FUZZ_CHECK(out && session::string_member(*out, "type") == std::optional<std::string>("pake"));
      const std::string to = session::string_member_or_empty(*out, "to");
      const std::string msg = session::string_member_or_empty(*out, "msg");
      FUZZ_CHECK(state.tables.own_cid != to);  // never pairs with itself
      const auto bytes = core::b64url_decode(msg);
      FUZZ_CHECK(bytes && bytes->size() == core::PairingMessageBytes && (*bytes)[0] == core::PairingRoleSymmetric);
      host_msgs[to] = msg;
    }
    if (actions.terminal) FUZZ_CHECK(type == "error");
    for (const auto& [cid, pending] : state.tables.pending_exchanges) FUZZ_CHECK(state.tables.started_set.contains(cid));
    for (const auto& [cid, link] : state.tables.link_table) FUZZ_CHECK(state.tables.started_set.contains(cid));
    FUZZ_CHECK(!session::status_line(state.tables).empty());

    for (const session::SessionEvent& e : events) {
      if (e.kind != session::SessionEvent::Kind::TextReceived) continue;
      FUZZ_CHECK(type == "text" && !link_id.empty());
      FUZZ_CHECK(core::is_valid_utf8(e.text));
      FUZZ_CHECK(opened[link_id].insert(n).second);  // no counter opens twice on a link
    }
  }

  std::size_t texts_received() const {
    std::size_t count = 0;
    for (const auto& e : events) count += e.kind == session::SessionEvent::Kind::TextReceived;
    return count;
  }

  void pake(const std::string& cid) {
    HonestPeer& peer = peers[cid];
    peer.tables = session::SessionTables{};
    const std::string did = "peer-" + core::b64url_encode({reinterpret_cast<const std::uint8_t*>(cid.data()), cid.size()});
    const std::string msg = *session::start_exchange(peer.tables, "host", HostDid, std::nullopt, Code, me.room);
    json::object envelope{{"type", "pake"}, {"from", cid}, {"did", did}, {"msg", msg}};
    frame(json::serialize(envelope));
    const bool host_linked = std::find(logs.begin(), logs.end(), "channel up") != logs.end();

    auto sent = host_msgs.find(cid);
    if (sent == host_msgs.end()) return;
    if (session::finish_exchange(peer.tables, "host", HostDid, sent->second, did, me.room) !=
        session::FinishResult::Linked) {
      return;
    }
    tampered.erase(cid);
    if (host_linked) {
      // Both ends of one exchange: the keys must meet.
      const core::Link& mine = state.tables.link_table.at(cid);
      const core::Link& theirs = peer.tables.link_table.at("host");
      FUZZ_CHECK(mine.send.chain_key == theirs.recv.chain_key);
      FUZZ_CHECK(mine.recv.chain_key == theirs.send.chain_key);
    }
  }

  // True when the host holds the other end of this peer's link and nothing
  // foreign was sent in its name since.
  bool in_step(const std::string& cid) {
    auto peer = peers.find(cid);
    if (peer == peers.end() || tampered.contains(cid)) return false;
    auto theirs = peer->second.tables.link_table.find("host");
    auto mine = state.tables.link_table.find(cid);
    return theirs != peer->second.tables.link_table.end() && mine != state.tables.link_table.end() &&
           mine->second.send.chain_key == theirs->second.recv.chain_key;
  }

  void text(const std::string& cid, std::string_view raw, bool wrap) {
    auto peer = peers.find(cid);
    if (peer == peers.end()) return;
    auto link = peer->second.tables.link_table.find("host");
    if (link == peer->second.tables.link_table.end()) return;
    const std::string text = core::to_valid_utf8(raw);
    const std::string plaintext = wrap ? json::serialize(json::object{{"mid", "m"}, {"text", text}}) : text;
    const bool expect_open = in_step(cid);
    const core::Sealed sealed = core::seal_next(link->second.send, plaintext);
    peer->second.last_text_frame =
        json::serialize(json::object{{"type", "text"}, {"from", cid}, {"n", sealed.n}, {"blob", sealed.blob}});
    frame(peer->second.last_text_frame);
    if (!expect_open) return;
    FUZZ_CHECK(texts_received() == 1);
    const bool mid_impossible = text.find("mid") == std::string::npos && text.find('\\') == std::string::npos;
    if (wrap || mid_impossible) FUZZ_CHECK(events.back().text == text);
    FUZZ_CHECK(events.back().label == state.tables.peer_directory.at(cid).label);
  }

  void replay(const std::string& cid) {
    auto peer = peers.find(cid);
    if (peer == peers.end() || peer->second.last_text_frame.empty()) return;
    frame(peer->second.last_text_frame);
    FUZZ_CHECK(texts_received() == 0);
  }

  void line(std::string_view line) {
    if (line.empty() || line.front() != '!') {
      // A text frame in a peer's name that the peer did not make.
      if (const auto parsed = session::parse_envelope(line)) {
        if (session::string_member(*parsed, "type") == std::optional<std::string>("text")) {
          tampered.insert(session::string_member_or_empty(*parsed, "from"));
        }
      }
      frame(line);
      return;
    }
    line.remove_prefix(1);
    const std::size_t space = line.find(' ');
    const std::string_view command = line.substr(0, space);
    std::string_view rest = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    const std::size_t cid_end = rest.find(' ');
    const std::string cid(rest.substr(0, cid_end));
    const std::string_view arg = cid_end == std::string_view::npos ? std::string_view() : rest.substr(cid_end + 1);
    if (cid.empty()) return;
    if (command == "pake") pake(cid);
    else if (command == "text") text(cid, arg, true);
    else if (command == "raw") text(cid, arg, false);
    else if (command == "replay") replay(cid);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::as_text(data, size);
  Harness h;
  while (!input.empty()) {
    const std::size_t end = input.find('\n');
    h.line(input.substr(0, end));
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  }
  return 0;
}
