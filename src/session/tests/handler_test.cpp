/*
 * Drives handle_envelope the way the connection loop does, with an in-memory Room standing in for
 * the relay. Member holds one connection's identity and ConnectionState, plus the logs, events and
 * terminal reasons that handle_envelope reports through its callbacks. Room rewrites "to" into
 * "from", adds the sender's device id to pake messages and delivers replies recursively, so a
 * single joined frame runs a whole pairing to completion. The Linked fixture pairs a host and a
 * device in either join order. The tests then cover status lines, text unwrapping, ordering and
 * replay, open-failure hints, presence changes, relay errors, the MaxPeers and MaxIdBytes bounds
 * and malformed frames.
 */
#include "session/handler.h"

#include <gtest/gtest.h>

#include <set>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "lib/identifiers.h"
#include "session/envelope.h"

namespace nimbra::session {
namespace {

namespace json = boost::json;

// One member connection of a room, driven through handle_envelope exactly as
// the connection loop drives it.
struct Member {
  std::string cid;
  std::string label;
  RoomIdentity me;
  ConnectionState state;
  std::vector<std::string> logs;
  std::vector<SessionEvent> events;
  std::vector<std::string> terminal;

  // The identity holds the code, a fresh device id and the room derived from that code. The host's
  // and device's codes differ in case and a dash, yet the pairing in Linked works.
  Member(std::string cid_, std::string label_, const std::string& code)
      : cid(std::move(cid_)), label(std::move(label_)),
        me{code, core::new_device_id(), core::derive_room_id(code)} {}

  // Returns the envelopes handle_envelope wants sent, after storing any terminal reason it gave.
  std::vector<std::string> receive(const std::string& frame) {
    EnvelopeActions actions = handle_envelope(
        state, frame, me, [&](std::string_view line) { logs.emplace_back(line); },
        [&](SessionEvent e) { events.push_back(std::move(e)); });
    if (actions.terminal) terminal.push_back(*actions.terminal);
    return actions.sends;
  }

  // The form a listing record takes, always in state "here".
  json::object record() const { return {{"cid", cid}, {"did", me.did}, {"label", label}, {"state", "here"}}; }

  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.kind == SessionEvent::Kind::Status) out.push_back(e.text);
    }
    return out;
  }
  std::vector<SessionEvent> texts() const {
    std::vector<SessionEvent> out;
    for (const auto& e : events) {
      if (e.kind == SessionEvent::Kind::TextReceived) out.push_back(e);
    }
    return out;
  }
  std::size_t count_log(std::string_view line) const { return std::count(logs.begin(), logs.end(), line); }
};

// Forwards what members send the way the relay does: "to" becomes "from",
// and a "pake" gains the sender's device id.
struct Room {
  std::vector<Member*> members;

  // Delivery recurses: each envelope the receiver sends is routed at once, so replies nest until
  // no member sends anything more.
  void deliver(Member& to, const std::string& frame) {
    for (const std::string& out : to.receive(frame)) route(to, out);
  }
  // Each sent envelope is assumed to parse as an object. A target that is not among members is
  // dropped without notice.
  void route(Member& from, const std::string& out) {
    json::value sent = *parse_envelope(out);
    const std::string target = string_member_or_empty(sent, "to");
    json::object forwarded = sent.as_object();
    forwarded.erase("to");
    forwarded["from"] = from.cid;
    // Only pake gains "did", so the finishing side learns the peer's device id from the relay
    // rather than from the sender.
    if (string_member_or_empty(sent, "type") == "pake") forwarded["did"] = from.me.did;
    for (Member* m : members) {
      if (m->cid == target) deliver(*m, json::serialize(forwarded));
    }
  }
  // Lists every current member, the joiner included, and names the joiner in "cid" so it can skip
  // itself.
  std::string joined(const Member& who) const {
    json::array peers;
    for (const Member* m : members) peers.push_back(m->record());
    return json::serialize(json::object{{"type", "joined"}, {"cid", who.cid}, {"peers", peers}});
  }
  std::string presence() const {
    json::array peers;
    for (const Member* m : members) peers.push_back(m->record());
    return json::serialize(json::object{{"type", "presence"}, {"peers", peers}});
  }
  // The device seals a text for the host, as nimbra-send does.
  static std::string text_from(Member& device, const Member& host, std::string_view plaintext) {
    // at() requires the device to be linked to the host already.
    const core::Sealed sealed = core::seal_next(device.state.tables.link_table.at(host.cid).send, plaintext);
    return sealed_text(device, sealed);
  }
  static std::string sealed_text(const Member& device, const core::Sealed& sealed) {
    return json::serialize(
        json::object{{"type", "text"}, {"from", device.cid}, {"n", sealed.n}, {"blob", sealed.blob}, {"mid", "m1"}});
  }
};

struct Linked : ::testing::Test {
  Member host{"h1", "Host", "ABCD-2345"};
  Member device{"d1", "Phone", "abcd2345"};
  Room room;

  // Whoever joins first sees only itself and starts nothing. The second member's joined lists
  // both, which starts the exchange, and the pake replies bounce through deliver until each side
  // holds one link.
  void link(bool host_first) {
    if (host_first) {
      room.members = {&host};
      room.deliver(host, room.joined(host));
      room.members.push_back(&device);
      room.deliver(device, room.joined(device));
    } else {
      room.members = {&device};
      room.deliver(device, room.joined(device));
      room.members.push_back(&host);
      room.deliver(host, room.joined(host));
    }
    ASSERT_EQ(host.state.tables.link_table.size(), 1u);
    ASSERT_EQ(device.state.tables.link_table.size(), 1u);
  }
};

TEST_F(Linked, PairsInBothOrders) {
  for (bool host_first : {true, false}) {
    Member h{"h1", "Host", "ABCD-2345"};
    Member d{"d1", "Phone", "abcd2345"};
    // Assigning fresh members resets both sides between iterations, and link rebuilds
    // room.members.
    host = std::move(h);
    device = std::move(d);
    link(host_first);
    EXPECT_TRUE(host.state.joined);
    EXPECT_EQ(host.state.tables.own_cid, "h1");
    // Counts of one show that the nested delivery raised the channel and the join exactly once.
    EXPECT_EQ(host.count_log("channel up"), 1u);
    EXPECT_EQ(host.count_log("joined"), 1u);
    EXPECT_EQ(host.statuses().back(), "linked \u00B7 1 channel");
    // The host learns the label from "joined" when it comes second; from a
    // "pake" of an unseen connection the label is "device".
    EXPECT_EQ(host.state.tables.peer_directory.at("d1").label, host_first ? "device" : "Phone");
    room.deliver(host, room.presence());
    EXPECT_EQ(host.state.tables.peer_directory.at("d1").label, "Phone");

    // The plaintext is an object with mid and text, so only the text is handed on. "hello é" is 8
    // bytes but 7 characters, which matches the logged count.
    room.deliver(host, Room::text_from(device, host, R"({"mid":"x1","text":"hello \u00e9"})"));
    ASSERT_EQ(host.texts().size(), 1u);
    EXPECT_EQ(host.texts()[0].text, "hello \u00E9");
    EXPECT_EQ(host.texts()[0].label, "Phone");
    EXPECT_EQ(host.count_log("text open ok chars 7"), 1u);
  }
}

// The status depends only on the tables. Any link gives "linked · N channel" with an s from 2 on;
// without links, a directory entry alone still gives "connecting device…"; empty tables give
// waiting.
TEST_F(Linked, StatusLineFollowsTheTables) {
  SessionTables t;
  EXPECT_EQ(status_line(t), "waiting for a device");
  ASSERT_TRUE(start_exchange(t, "c1", "d", std::nullopt, "ABCD", "room"));
  EXPECT_EQ(status_line(t), "connecting device\u2026");
  t.pending_exchanges.clear();
  EXPECT_EQ(status_line(t), "connecting device\u2026");  // directory alone
  t.peer_directory.clear();
  // operator[] default-constructs a Link, which is enough since only the count matters here.
  t.link_table["a"];
  EXPECT_EQ(status_line(t), "linked \u00B7 1 channel");
  t.link_table["b"];
  EXPECT_EQ(status_line(t), "linked \u00B7 2 channels");
}

// Only an object with a mid member, even a null one, and a string text is unwrapped. Anything
// else, including arrays, plain words and truncated JSON, is handed on as the raw plaintext.
TEST_F(Linked, OnlyMidAndStringTextObjectsAreUnwrapped) {
  link(true);
  struct Case {
    const char* plaintext;
    const char* handed_on;
  };
  const Case cases[] = {
      {R"({"mid":"a","text":"only this"})", "only this"},
      {R"({"mid":null,"text":""})", ""},
      {R"({"text":"no mid"})", R"({"text":"no mid"})"},
      {R"({"mid":"a","text":5})", R"({"mid":"a","text":5})"},
      {R"([{"mid":"a","text":"x"}])", R"([{"mid":"a","text":"x"}])"},
      {"plain words", "plain words"},
      {"{\"mid\":\"a\",\"text\":\"x\"", "{\"mid\":\"a\",\"text\":\"x\""},
  };
  for (const Case& c : cases) {
    host.events.clear();
    room.deliver(host, Room::text_from(device, host, c.plaintext));
    ASSERT_EQ(host.texts().size(), 1u) << c.plaintext;
    EXPECT_EQ(host.texts()[0].text, c.handed_on) << c.plaintext;
  }
}

// The receiving chain opens a later counter first and still opens the earlier one it skipped over.
// A second delivery of the same sealed text fails, and the counter that never arrived is simply
// passed by.
TEST_F(Linked, OutOfOrderTextsOpenAndLostOnesAreSkipped) {
  link(true);
  core::SendChain& chain = device.state.tables.link_table.at("h1").send;
  const core::Sealed first = core::seal_next(chain, "one");
  const core::Sealed lost = core::seal_next(chain, "two");
  const core::Sealed third = core::seal_next(chain, "three");
  (void)lost;
  room.deliver(host, Room::sealed_text(device, third));
  room.deliver(host, Room::sealed_text(device, first));
  room.deliver(host, Room::sealed_text(device, first));  // a replay fails to open
  ASSERT_EQ(host.texts().size(), 2u);
  EXPECT_EQ(host.texts()[0].text, "three");
  EXPECT_EQ(host.texts()[1].text, "one");
  EXPECT_EQ(host.count_log("text failed to open"), 1u);
}

TEST_F(Linked, OpenFailureHintOnlyOnTheFirstOfARun) {
  link(true);
  const auto bad = [&] {
    core::Sealed sealed = core::seal_next(device.state.tables.link_table.at("h1").send, "x");
    // Changes one character of the encoded blob so the text no longer opens.
    sealed.blob[10] = sealed.blob[10] == 'A' ? 'B' : 'A';
    return Room::sealed_text(device, sealed);
  };
  const auto hints = [&] {
    const auto s = host.statuses();
    return std::count(s.begin(), s.end(), std::string(StatusOpenFailedHint));
  };
  room.deliver(host, bad());
  room.deliver(host, bad());
  // The hint status appears only when a failure starts a run, so two in a row give one hint. A
  // successful open ends the run, so the next failure hints again.
  EXPECT_EQ(hints(), 1);
  EXPECT_EQ(host.count_log("text failed to open"), 2u);
  room.deliver(host, Room::text_from(device, host, "ok"));
  room.deliver(host, bad());
  EXPECT_EQ(hints(), 2);
  ConnectionState fresh;
  EXPECT_EQ(fresh.failed_opens, 0u);
}

// A presence that omits the linked peer forgets it: the link and the started entry go and the
// status returns to waiting. A text it sealed earlier is then only logged as an unknown channel
// and raises no event.
TEST_F(Linked, PresenceWithoutThePeerDropsItsLink) {
  link(true);
  const std::string text = Room::text_from(device, host, "late");
  room.members = {&host};
  room.deliver(host, room.presence());
  EXPECT_TRUE(host.state.tables.link_table.empty());
  EXPECT_TRUE(host.state.tables.started_set.empty());
  EXPECT_EQ(host.statuses().back(), "waiting for a device");
  host.events.clear();
  room.deliver(host, text);
  EXPECT_TRUE(host.texts().empty());
  EXPECT_EQ(host.count_log("text for unknown channel"), 1u);
  EXPECT_TRUE(host.events.empty());
}

TEST_F(Linked, PresenceWithoutAPeerListForgetsEveryone) {
  link(true);
  // "peers" is an object rather than an array, which counts as an empty list, so every known
  // connection is forgotten.
  host.receive(R"({"type":"presence","peers":{"cid":"d1","state":"here"}})");
  EXPECT_TRUE(host.state.tables.link_table.empty());
  EXPECT_TRUE(host.state.tables.peer_directory.empty());
}

TEST_F(Linked, PresenceRecordStatesAndMissingMembers) {
  // Joining alone first sets own_cid before the presence arrives.
  room.members = {&host};
  room.deliver(host, room.joined(host));
  // Not here, no label, not an object: none of them starts an exchange.
  const std::string presence = json::serialize(json::object{
      {"type", "presence"},
      {"peers", json::array{json::object{{"cid", "a"}, {"did", "x"}, {"label", "L"}, {"state", "away"}},
                            json::object{{"cid", "b"}, {"did", "x"}, {"state", "here"}}, json::value("c"),
                            json::object{{"cid", "d"}, {"did", "x"}, {"label", "L"}, {"state", "here"}}}}});
  const auto sends = host.receive(presence);
  // Exactly one pake goes out, addressed to d, and the status moves to connecting.
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(string_member_or_empty(*parse_envelope(sends[0]), "to"), "d");
  EXPECT_EQ(host.statuses().back(), "connecting device\u2026");
}

TEST_F(Linked, JoinedSkipsOwnCidAndWorksWithoutOne) {
  room.members = {&host, &device};
  // The host finds itself in the list and skips it, so only d1 is paired.
  const auto sends = host.receive(room.joined(host));
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(string_member_or_empty(*parse_envelope(sends[0]), "to"), "d1");

  Member lone{"x", "", "ABCD2345"};
  // A joined with no cid and no peers still marks the member joined, leaves own_cid unset, sends
  // nothing and reports waiting.
  EXPECT_TRUE(lone.receive(R"({"type":"joined"})").empty());
  EXPECT_TRUE(lone.state.joined);
  EXPECT_FALSE(lone.state.tables.own_cid);
  EXPECT_EQ(lone.statuses(), std::vector<std::string>{"waiting for a device"});
}

TEST_F(Linked, RelayErrors) {
  struct Case {
    std::string frame;
    std::optional<std::string> terminal;
    std::optional<std::string> status;
  };
  const std::string long_message(MaxStatusBytes + 1, 'm');
  // tookover, removed and expired end the session with the shared reasons and show no status, even
  // when a message is present. Any other error shows its message, or "error" when the message is
  // not a string, and a non-string code counts as no code. A message of MaxStatusBytes bytes is
  // shown whole. One byte more keeps MaxStatusBytes-3 bytes plus the 3-byte mark, and an 8 MiB
  // message is clipped the same way.
  const Case cases[] = {
      {R"({"type":"error","code":"tookover"})", "this device connected elsewhere", std::nullopt},
      {R"({"type":"error","code":"removed","message":"bye"})", "removed from the room", std::nullopt},
      {R"({"type":"error","code":"expired"})", "code expired", std::nullopt},
      {R"({"type":"error","code":"full","message":"room full"})", std::nullopt, "room full"},
      {R"({"type":"error","message":7})", std::nullopt, "error"},
      {R"({"type":"error","code":5,"message":"x"})", std::nullopt, "x"},
      {R"({"type":"error","message":")" + long_message.substr(1) + "\"}", std::nullopt, long_message.substr(1)},
      {R"({"type":"error","message":")" + long_message + "\"}", std::nullopt,
       long_message.substr(0, MaxStatusBytes - 3) + "\u2026"},
      {R"({"type":"error","message":")" + std::string(8 << 20, 'm') + "\"}", std::nullopt,
       long_message.substr(0, MaxStatusBytes - 3) + "\u2026"},
  };
  for (const Case& c : cases) {
    Member m{"h", "", "ABCD"};
    m.receive(c.frame);
    // Only the first 60 characters of the frame go into failure messages.
    const std::string shown = c.frame.substr(0, 60);
    EXPECT_EQ(m.terminal.empty() ? std::nullopt : std::optional(m.terminal[0]), c.terminal) << shown;
    const auto status = m.statuses().empty() ? std::nullopt : std::optional(m.statuses()[0]);
    // Compared without printing: a failure would otherwise show megabytes.
    EXPECT_TRUE(status == c.status) << shown << " gave "
                                    << (status ? status->substr(0, 40) + "… (" + std::to_string(status->size()) +
                                                     " bytes)"
                                               : std::string("nothing"));
  }
}

// A list of members as long as the test likes, each a connection never seen.
std::string listing(const char* type, std::size_t count, const std::string& prefix) {
  json::array peers;
  for (std::size_t i = 0; i < count; ++i) {
    peers.push_back(json::object{{"cid", prefix + std::to_string(i)}, {"did", "did" + std::to_string(i)},
                                 {"label", "L"}, {"state", "here"}});
  }
  // The "cid" member matters only to a joined listing, where it names the host.
  return json::serialize(json::object{{"type", type}, {"cid", "h1"}, {"peers", peers}});
}

// A listing of 5000 new members starts exchanges only for the first MaxPeers, in list order. A
// later presence that lists other members forgets the earlier ones.
TEST_F(Linked, ListsBeginAtMostMaxPeersExchanges) {
  const auto targets = [](const std::vector<std::string>& sends) {
    std::set<std::string> out;
    for (const std::string& sent : sends) out.insert(string_member_or_empty(*parse_envelope(sent), "to"));
    return out;
  };
  const auto first = [](const std::string& prefix) {
    std::set<std::string> out;
    for (std::size_t i = 0; i < MaxPeers; ++i) out.insert(prefix + std::to_string(i));
    return out;
  };
  EXPECT_EQ(targets(host.receive(listing("joined", 5000, "a"))), first("a"));
  EXPECT_EQ(host.state.tables.peer_directory.size(), MaxPeers);
  // A presence of others forgets the first ones and takes its own first members.
  EXPECT_EQ(targets(host.receive(listing("presence", 5000, "b"))), first("b"));
  EXPECT_EQ(host.state.tables.peer_directory.size(), MaxPeers);
  EXPECT_FALSE(host.state.tables.peer_directory.contains("a0"));
  // Members beyond the bound are not taken at all: listed after as many
  // others, the known ones count as gone.
  json::value behind = *parse_envelope(listing("presence", MaxPeers, "z"));
  json::array& peers = behind.as_object()["peers"].as_array();
  const json::value known = *parse_envelope(listing("presence", MaxPeers, "b"));
  for (const json::value& record : known.as_object().at("peers").as_array()) peers.push_back(record);
  // The z records fill the bound, so the known b records after them are never reached and b0 is
  // forgotten as if it had gone.
  EXPECT_EQ(targets(host.receive(json::serialize(behind))), first("z"));
  EXPECT_FALSE(host.state.tables.peer_directory.contains("b0"));
}

// Unsolicited pake messages from new connections each link and reply until MaxPeers links exist;
// later senders get no reply and no channel.
TEST_F(Linked, PairingSendersBeyondTheBoundAreIgnored) {
  room.members = {&host};
  room.deliver(host, room.joined(host));
  // Every sender is new and every message well-formed, so each would link.
  SessionTables scratch;
  // One valid message from a scratch table serves every sender, because each sender is a new
  // connection on the host side and the code and room match the host's.
  const std::string msg = *start_exchange(scratch, "x", "did", std::nullopt, "ABCD2345", host.me.room);
  std::size_t replies = 0;
  for (int i = 0; i < 200; ++i) {
    replies += host.receive(json::serialize(json::object{
                                {"type", "pake"}, {"from", "p" + std::to_string(i)}, {"did", "d"}, {"msg", msg}}))
                   .size();
  }
  EXPECT_EQ(replies, MaxPeers);
  EXPECT_EQ(host.state.tables.link_table.size(), MaxPeers);
  EXPECT_EQ(host.count_log("channel up"), MaxPeers);

  Member fresh{"h", "", "ABCD2345"};
  const std::string long_id(MaxIdBytes + 1, 'x');
  // A from or did longer than MaxIdBytes is ignored before anything is recorded or logged.
  for (const auto& [from, did] : {std::pair{long_id, std::string("d")}, std::pair{std::string("p"), long_id}}) {
    EXPECT_TRUE(fresh.receive(json::serialize(json::object{{"type", "pake"}, {"from", from}, {"did", did}, {"msg", msg}}))
                    .empty());
  }
  EXPECT_TRUE(fresh.state.tables.peer_directory.empty());
  EXPECT_TRUE(fresh.logs.empty());
}

TEST_F(Linked, MalformedEnvelopesChangeNothing) {
  link(true);
  const core::Sealed sealed = core::seal_next(device.state.tables.link_table.at("h1").send, "kept");
  const std::string huge(1 << 20, 'x');
  // Each frame is wrong in type, shape, member type or size, and none may produce a text, a send
  // or a terminal reason. The 1 MiB frames check the size path.
  const std::vector<std::string> frames = {
      "",
      "not json",
      "{\"type\":\"text\"",
      "[]",
      "42",
      R"({"type":5})",
      R"({"type":"TEXT","from":"d1"})",
      R"({"type":"unknown"})",
      R"({"type":"text","from":"d1","n":"0","blob":")" + sealed.blob + "\"}",
      R"({"type":"text","from":"d1","n":0,"blob":5})",
      R"({"type":"text","from":["d1"],"n":0,"blob":")" + sealed.blob + "\"}",
      R"({"type":"pake","from":"d1","did":"x"})",
      R"({"type":"pake","from":"","did":"x","msg":"AAAA"})",
      R"({"type":"pake","from":"zz","did":7,"msg":"AAAA"})",
      R"({"type":"joined","peers":"d1"})",
      "{\"type\":\"text\",\"from\":\"d1\",\"n\":0,\"blob\":\"" + huge + "\"}",
      "\"" + huge + "\"",
  };
  for (const std::string& frame : frames) {
    host.events.clear();
    const auto sends = host.receive(frame);
    const std::string shown = frame.substr(0, 60);
    EXPECT_TRUE(host.texts().empty()) << shown;
    EXPECT_TRUE(sends.empty()) << shown;
    EXPECT_TRUE(host.terminal.empty()) << shown;
  }
  // Nothing above consumed or advanced the receiving chain.
  EXPECT_EQ(host.state.tables.link_table.size(), 1u);
  // The real sealed text still opens after a bogus frame carried the same blob with a string n, so
  // nothing advanced the receiving chain.
  room.deliver(host, Room::sealed_text(device, sealed));
  ASSERT_EQ(host.texts().size(), 1u);
  EXPECT_EQ(host.texts()[0].text, "kept");
}

}  // namespace
}  // namespace nimbra::session
