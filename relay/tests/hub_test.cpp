/*
 * Exercises the relay Hub through FakeConn, a Conn that only records what it is asked to do, so
 * each test can read back the frames, close codes, close waits, pings and aborts a connection
 * received. Every join goes through check_join and then join, and check_now and join_now require
 * both to answer before returning. HubTest builds one Hub with small limits and a join helper that
 * keeps each connection's fields in step with its query. Time never moves by itself: every call is
 * handed a time point, and tick is what drives pings, idle closes and close timeouts.
 */
#include "relay/hub.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace nimbra::relay {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Records what the hub asked of a connection.
class FakeConn : public Conn {
 public:
  // backlog adds up the bytes of every frame sent, and queued_bytes reports that sum as still
  // waiting to go out; the cut-off test depends on this running total.
  void send(std::shared_ptr<const std::string> text) override {
    sent.push_back(*text);
    backlog += text->size();
  }
  void send_ping() override { ++pings; }
  // The reason text is dropped; tests check only the close code and how long the Hub lets the
  // connection wait for the peer's answer.
  void close(std::uint16_t code, std::string_view, std::chrono::milliseconds answer_wait) override {
    closed_with.push_back(code);
    close_waits.push_back(answer_wait);
  }
  void abort() override { aborted = true; }
  std::size_t queued_bytes() const override { return backlog; }

  // Parses the most recent frame as a JSON object, so at least one frame must have been sent
  // before calling it.
  json::object last() const { return json::parse(sent.back()).as_object(); }

  std::vector<std::string> sent;
  std::vector<std::uint16_t> closed_with;
  std::vector<std::chrono::milliseconds> close_waits;
  int pings = 0;
  bool aborted = false;
  std::size_t backlog = 0;  // the fake never drains unless a test says so
};

// Without a cluster the Hub answers before the call returns; these fail a
// test whose answer would come later.
JoinVerdict check_now(Hub& hub, std::string_view query, const std::string& addr, Clock::time_point now) {
  // Counting the callbacks makes a verdict delivered zero or two times fail the test; with no
  // answer a Rejection with status 0 is returned, which fails any later check for a JoinRequest or
  // for a real status.
  std::optional<JoinVerdict> out;
  int calls = 0;
  hub.check_join(query, addr, now, [&](JoinVerdict v) {
    ++calls;
    out = std::move(v);
  });
  EXPECT_EQ(calls, 1);
  return out ? std::move(*out) : JoinVerdict{Rejection{0, "no answer"}};
}

// Same pattern for join: exactly one callback is expected, and a missing answer reads as a failed
// join.
bool join_now(Hub& hub, const std::shared_ptr<Conn>& conn, Clock::time_point now) {
  std::optional<bool> out;
  int calls = 0;
  hub.join(conn, now, [&](bool ok) {
    ++calls;
    out = ok;
  });
  EXPECT_EQ(calls, 1);
  return out.value_or(false);
}

// Both are 43 characters, the only room length parse_join_query accepts, and different letters
// keep the two rooms apart.
const std::string RoomA(43, 'a');
const std::string RoomB(43, 'b');
// A fixed start one hour past the clock's epoch; tests step time by adding offsets to it.
const Clock::time_point T0 = Clock::time_point{} + 1h;

class HubTest : public ::testing::Test {
 protected:
  // Every line the Hub logs is kept in log, so tests can look for an exact rejection line.
  HubTest() : hub(make_options(), [this](const std::string& l) { log.push_back(l); }) {}

  // Three members fill a room, and five messages may arrive at one instant before the refill rate
  // of one matters. Join budgets of 1000 keep join limiting out of the tests that do not aim at
  // it. Ping at 20s, idle close at 60s and a five-minute hold after expiry are the thresholds the
  // tick and expire tests step across.
  static Options make_options() {
    Options o;
    o.max_room_members = 3;
    o.msg_rate = 1;
    o.msg_burst = 5;
    o.join_rate_per_addr = 1000;
    o.join_rate_per_room = 1000;
    o.ping_interval = 20s;
    o.idle_timeout = 60s;
    o.expire_hold = 5min;
    o.max_queued_bytes = 4096;
    return o;
  }

  // Runs the whole join path: check_join must accept the query, then a FakeConn carrying the same
  // room, did and label is handed to join. The cid embeds the did and a fresh id, so joining twice
  // with one did yields two distinct cids, which the takeover test needs.
  std::shared_ptr<FakeConn> join(const std::string& room, const std::string& did, Clock::time_point now = T0) {
    std::string query = "room=" + room + "&did=" + did + "&label=L" + did;
    auto verdict = check_now(hub, query, "10.0.0.1", now);
    EXPECT_TRUE(std::holds_alternative<JoinRequest>(verdict)) << did;
    auto c = std::make_shared<FakeConn>();
    c->id = next_id++;
    c->cid = "cid-" + did + "-" + std::to_string(c->id);
    c->did = did;
    c->label = "L" + did;
    c->room = room;
    c->addr = "10.0.0.1";
    EXPECT_TRUE(join_now(hub, c, now));
    return c;
  }

  // Returns the cids of a joined or presence frame's peers in the order sent, and fails if any
  // peer is reported in a state other than here.
  static std::vector<std::string> cids_in(const json::object& env) {
    std::vector<std::string> out;
    for (const auto& p : env.at("peers").as_array()) {
      EXPECT_EQ(p.at("state"), "here");
      out.emplace_back(p.at("cid").as_string());
    }
    return out;
  }

  std::vector<std::string> log;
  Hub hub;
  ConnId next_id = 1;
};

TEST_F(HubTest, JoinTellsNewcomerEveryoneAndOthersThePresence) {
  auto a = join(RoomA, "A");
  ASSERT_EQ(a->sent.size(), 1u);
  EXPECT_EQ(a->last().at("type"), "joined");
  EXPECT_EQ(std::string(a->last().at("cid").as_string()), a->cid);
  // The newcomer's own joined frame already lists the newcomer.
  EXPECT_EQ(cids_in(a->last()), (std::vector<std::string>{a->cid}));

  auto b = join(RoomA, "B");
  auto other_room = join(RoomB, "C");
  ASSERT_EQ(b->sent.size(), 1u);
  EXPECT_EQ(b->last().at("type"), "joined");
  // Peers come in join order, a then b, for the newcomer and in the presence sent to the earlier
  // member alike.
  EXPECT_EQ(cids_in(b->last()), (std::vector<std::string>{a->cid, b->cid}));
  ASSERT_EQ(a->sent.size(), 2u);
  EXPECT_EQ(a->last().at("type"), "presence");
  EXPECT_EQ(cids_in(a->last()), (std::vector<std::string>{a->cid, b->cid}));
  EXPECT_EQ(other_room->sent.size(), 1u);  // another room hears nothing

  // b leaving with code 1000 sends a a presence without b; a and the member of RoomB keep the
  // count at 2.
  hub.leave(*b, 1000);
  EXPECT_EQ(a->last().at("type"), "presence");
  EXPECT_EQ(cids_in(a->last()), (std::vector<std::string>{a->cid}));
  EXPECT_EQ(hub.connection_count(), 2u);
}

TEST_F(HubTest, ForwardsOnlyWithinTheRoom) {
  auto a = join(RoomA, "A");
  auto b = join(RoomA, "B");
  auto c = join(RoomB, "C");
  std::size_t b_before = b->sent.size(), c_before = c->sent.size();

  // The copy b receives names a as the sender and has the to field removed.
  hub.receive(*a, R"({"type":"text","to":")" + b->cid + R"(","n":1,"blob":"x"})", T0);
  ASSERT_EQ(b->sent.size(), b_before + 1);
  EXPECT_EQ(std::string(b->last().at("from").as_string()), a->cid);
  EXPECT_FALSE(b->last().contains("to"));

  // A member of another room is not reachable even with its cid.
  hub.receive(*a, R"({"type":"text","to":")" + c->cid + R"(","n":1,"blob":"x"})", T0);
  // A to that matches no cid at all is dropped without reaching anyone.
  hub.receive(*a, R"({"type":"pake","to":"nobody","msg":"m"})", T0);
  EXPECT_EQ(c->sent.size(), c_before);
  EXPECT_EQ(b->sent.size(), b_before + 1);
  // Of the three envelopes only the first reached anyone, so the counter reads exactly 1.
  EXPECT_NE(hub.metrics_text().find("nimbra_relay_envelopes_forwarded_total 1\n"), std::string::npos);
}

TEST_F(HubTest, PingIsAnsweredWithPong) {
  auto a = join(RoomA, "A");
  hub.receive(*a, R"({"type":"ping"})", T0);
  EXPECT_EQ(a->sent.back(), R"({"type":"pong"})");
}

TEST_F(HubTest, SameDeviceTakesOverWith4001) {
  auto a1 = join(RoomA, "A");
  auto b = join(RoomA, "B");
  auto a2 = join(RoomA, "A");
  // a2 carries a1's did, so a1 is closed with CloseTookOver, and a2 is listed after b rather than
  // in a1's old place.
  EXPECT_EQ(a1->closed_with, (std::vector<std::uint16_t>{CloseTookOver}));
  EXPECT_EQ(cids_in(a2->last()), (std::vector<std::string>{b->cid, a2->cid}));
  EXPECT_EQ(cids_in(b->last()), (std::vector<std::string>{b->cid, a2->cid}));
  // The old connection going away afterwards is no membership change.
  std::size_t b_seen = b->sent.size();
  hub.leave(*a1, 4001);
  EXPECT_EQ(b->sent.size(), b_seen);
}

TEST_F(HubTest, RemoveClosesTargetWith4002AndUpdatesPresence) {
  auto a = join(RoomA, "A");
  auto b = join(RoomA, "B");
  auto c = join(RoomB, "C");
  hub.receive(*a, R"({"type":"remove","cid":")" + c->cid + R"("})", T0);
  EXPECT_TRUE(c->closed_with.empty());  // not in a's room
  // After b is removed, a's latest frame is a presence listing only a.
  hub.receive(*a, R"({"type":"remove","cid":")" + b->cid + R"("})", T0);
  EXPECT_EQ(b->closed_with, (std::vector<std::uint16_t>{CloseRemoved}));
  EXPECT_EQ(cids_in(a->last()), (std::vector<std::string>{a->cid}));
}

TEST_F(HubTest, ExpireClosesRoomWith4003AndRefusesJoinsUntilHoldEnds) {
  auto a = join(RoomA, "A");
  auto b = join(RoomA, "B");
  auto c = join(RoomB, "C");
  // b is an ordinary member, not the first joiner, yet its expire closes every member of RoomA,
  // the sender included, with CloseExpired, while RoomB is untouched.
  hub.receive(*b, R"({"type":"expire"})", T0);
  EXPECT_EQ(a->closed_with, (std::vector<std::uint16_t>{CloseExpired}));
  EXPECT_EQ(b->closed_with, (std::vector<std::uint16_t>{CloseExpired}));
  EXPECT_TRUE(c->closed_with.empty());

  // expire_hold is five minutes: at T0+4min a join to RoomA is refused with 410, and at T0+6min it
  // is accepted again.
  auto again = check_now(hub, "room=" + RoomA + "&did=A", "10.0.0.1", T0 + 4min);
  ASSERT_TRUE(std::holds_alternative<Rejection>(again));
  EXPECT_EQ(std::get<Rejection>(again).status, 410u);
  EXPECT_TRUE(std::holds_alternative<JoinRequest>(check_now(hub, "room=" + RoomA + "&did=A", "10.0.0.1", T0 + 6min)));
}

TEST_F(HubTest, CheckJoinAnswersWithStatus) {
  join(RoomA, "A");
  join(RoomA, "B");
  join(RoomA, "C");
  struct Case {
    const char* name;
    std::string query;
    unsigned status;
  };
  // A 42-character room fails parsing with 400; in the full three-member room a fourth device D
  // gets 409.
  const Case cases[] = {
      {"bad_query", "room=short&did=A", 400},
      {"room_full", "room=" + RoomA + "&did=D", 409},
  };
  for (const auto& c : cases) {
    auto v = check_now(hub, c.query, "10.0.0.1", T0);
    ASSERT_TRUE(std::holds_alternative<Rejection>(v)) << c.name;
    EXPECT_EQ(std::get<Rejection>(v).status, c.status) << c.name;
  }
  // A device already in the full room may reconnect.
  EXPECT_TRUE(std::holds_alternative<JoinRequest>(check_now(hub, "room=" + RoomA + "&did=B", "10.0.0.1", T0)));
  // The rejection is logged as a single line holding address, status and reason in this exact
  // format.
  EXPECT_TRUE(std::any_of(log.begin(), log.end(),
                          [](const std::string& l) { return l == "rejected addr=10.0.0.1 status=409 reason=room full"; }));
}

TEST(HubJoinRate, AddressAndRoomBudgetsGive429) {
  Options o;
  o.join_rate_per_addr = 3;
  o.join_rate_per_room = 2;
  Hub hub(o, [](const std::string&) {});
  // Maps an accepted join to 200 and a refusal to its HTTP status.
  auto status = [&](const std::string& room, const std::string& addr, Clock::time_point now) -> unsigned {
    auto v = check_now(hub, "room=" + room + "&did=d", addr, now);
    return std::holds_alternative<Rejection>(v) ? std::get<Rejection>(v).status : 200u;
  };
  EXPECT_EQ(status(RoomA, "1.1.1.1", T0), 200u);
  EXPECT_EQ(status(RoomA, "1.1.1.2", T0), 200u);
  EXPECT_EQ(status(RoomA, "1.1.1.3", T0), 429u);  // room budget of 2 spent
  EXPECT_EQ(status(RoomB, "1.1.1.1", T0), 200u);
  EXPECT_EQ(status(RoomB, "1.1.1.1", T0), 200u);
  EXPECT_EQ(status(RoomB, "1.1.1.1", T0), 429u);  // address budget of 3 spent
  // Even a malformed join costs the address a token.
  EXPECT_EQ(status("bad", "1.1.1.1", T0), 429u);
  // A minute refills both.
  EXPECT_EQ(status(RoomA, "1.1.1.1", T0 + 60s), 200u);
}

TEST_F(HubTest, MessageFloodClosesWith1008) {
  auto a = join(RoomA, "A");
  auto b = join(RoomA, "B");
  std::string env = R"({"type":"text","to":")" + b->cid + R"(","blob":"x"})";
  // Five frames at one instant use up the burst of five; the sixth closes a with ClosePolicy.
  for (int i = 0; i < 5; ++i) hub.receive(*a, env, T0);
  EXPECT_TRUE(a->closed_with.empty());
  hub.receive(*a, env, T0);
  EXPECT_EQ(a->closed_with, (std::vector<std::uint16_t>{ClosePolicy}));
  // Unparsable frames count too: the limit guards the relay's work, not
  // only the peers.
  auto c = join(RoomA, "C");
  for (int i = 0; i < 6; ++i) hub.receive(*c, "garbage", T0);
  EXPECT_EQ(c->closed_with, (std::vector<std::uint16_t>{ClosePolicy}));
  // So do binary frames, which are never forwarded but cost as much to read.
  hub.leave(*a, 1008);
  auto d = join(RoomA, "D");
  for (int i = 0; i < 5; ++i) hub.receive_binary(*d, T0);
  EXPECT_TRUE(d->closed_with.empty());
  hub.receive_binary(*d, T0);
  EXPECT_EQ(d->closed_with, (std::vector<std::uint16_t>{ClosePolicy}));
  // A rule breaker is not waited for: its answer would come behind whatever
  // it keeps sending.
  EXPECT_EQ(d->close_waits, (std::vector<std::chrono::milliseconds>{PolicyCloseWait}));
}

TEST_F(HubTest, TickPingsAndClosesSilentConnections) {
  auto a = join(RoomA, "A");
  auto b = join(RoomA, "B");
  // a has been silent since T0, so no ping comes at 19s, one comes at 20s, and the next must wait
  // a further interval.
  hub.tick(T0 + 19s);
  EXPECT_EQ(a->pings, 0);
  hub.tick(T0 + 20s);
  EXPECT_EQ(a->pings, 1);
  hub.tick(T0 + 21s);
  EXPECT_EQ(a->pings, 1);  // not before another interval has passed
  // At T0+60s b has been silent 30s, under idle_timeout, while a has been silent the full 60s and
  // is closed with CloseGoingAway.
  b->last_rx = T0 + 30s;  // b answered something
  hub.tick(T0 + 60s);
  EXPECT_EQ(a->closed_with, (std::vector<std::uint16_t>{CloseGoingAway}));
  EXPECT_TRUE(b->closed_with.empty());
}

// A member whose close frame never gets out (it stopped reading, so the
// frame waits behind writes that never finish) is aborted once its close
// time is up; its read side then ends, which frees its room slot.
TEST_F(HubTest, CloseThatNeverFinishesIsAbortedInTime) {
  // wait is what the Hub passes to close; abort_at is when tick must abort: twice the handshake
  // timeout after an idle or takeover close, but PolicyCloseWait itself after a rate-limit close.
  struct Case {
    const char* name;
    std::chrono::milliseconds wait;      // handed to the connection
    std::chrono::milliseconds abort_at;  // after the close began
  };
  const std::chrono::milliseconds hs = make_options().handshake_timeout;
  const Case cases[] = {{"idle", hs, 2 * hs}, {"rate_limit", PolicyCloseWait, PolicyCloseWait},
                        {"tookover", hs, 2 * hs}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    // Each case gets its own Hub and log lines, so no case inherits members from another; only
    // next_id is shared with the fixture.
    Hub h(make_options(), [&](const std::string& l) { lines.push_back(l); });
    auto make = [&](const std::string& did, Clock::time_point now) {
      EXPECT_TRUE(std::holds_alternative<JoinRequest>(
          check_now(h, "room=" + RoomA + "&did=" + did + "&label=L", "10.0.0.1", now)));
      auto conn = std::make_shared<FakeConn>();
      conn->id = next_id++;
      conn->cid = "cid-" + std::to_string(conn->id);
      conn->did = did;
      conn->room = RoomA;
      EXPECT_TRUE(join_now(h, conn, now));
      return conn;
    };
    auto keep = make("K", T0);
    auto victim = make("V", T0);
    std::shared_ptr<FakeConn> successor;
    Clock::time_point began = T0;
    // Each branch closes victim in a different way: tick at T0+60s closes it as idle while keep,
    // marked active at that instant, is spared; six unparsable frames exceed the burst; or a
    // second connection for did V takes over.
    if (std::string(c.name) == "idle") {
      began = T0 + 60s;
      keep->last_rx = began;
      h.tick(began);
    } else if (std::string(c.name) == "rate_limit") {
      for (int i = 0; i < 6; ++i) h.receive(*victim, "x", T0);
    } else {
      successor = make("V", T0);
    }
    ASSERT_EQ(victim->closed_with.size(), 1u);
    EXPECT_EQ(victim->close_waits, (std::vector<std::chrono::milliseconds>{c.wait}));
    // Marking keep, and successor if there is one, as active at abort_at stops the later ticks
    // from closing them as idle, so only the victim's timeout is tested.
    keep->last_rx = began + c.abort_at;
    if (successor) successor->last_rx = began + c.abort_at;
    // One millisecond before abort_at nothing happens, and at abort_at exactly the victim is
    // aborted.
    h.tick(began + c.abort_at - 1ms);
    EXPECT_FALSE(victim->aborted);
    h.tick(began + c.abort_at);
    EXPECT_TRUE(victim->aborted);
    EXPECT_FALSE(keep->aborted);
    // The abort is logged with code 1006, and the room appears only as its first eight characters.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l == "close cid=" + victim->cid + " room=aaaaaaaa code=1006 reason=close timeout";
    }));
    std::size_t before = h.connection_count();
    // The read side ending is played by leave with 1006; the count then drops by one and the room
    // keeps keep plus any successor.
    h.leave(*victim, 1006);
    EXPECT_EQ(h.connection_count(), before - 1);
    EXPECT_EQ(h.rooms().members(RoomA)->size(), successor ? 2u : 1u);
    auto peers = cids_in(keep->last());
    EXPECT_EQ(std::find(peers.begin(), peers.end(), victim->cid), peers.end());
  }
}

TEST_F(HubTest, ReaderThatFallsBehindIsCutOff) {
  auto a = join(RoomA, "A");
  auto b = join(RoomA, "B");
  // Each envelope carries a 1500-byte blob: two copies plus b's earlier frames stay under
  // max_queued_bytes of 4096, while a third brings the blobs alone to 4500.
  std::string big(1500, 'x');
  std::string env = R"({"type":"text","to":")" + b->cid + R"(","blob":")" + big + R"("})";
  hub.receive(*a, env, T0);
  hub.receive(*a, env, T0);
  EXPECT_FALSE(b->aborted);
  hub.receive(*a, env, T0);  // would pass 4096 bytes waiting
  EXPECT_TRUE(b->aborted);
}

TEST_F(HubTest, ShutdownClosesEveryMemberWith1001) {
  auto a = join(RoomA, "A");
  auto c = join(RoomB, "C");
  // shutdown reaches the members of every room and closes each with CloseGoingAway.
  hub.shutdown(T0);
  EXPECT_EQ(a->closed_with, (std::vector<std::uint16_t>{CloseGoingAway}));
  EXPECT_EQ(c->closed_with, (std::vector<std::uint16_t>{CloseGoingAway}));
}

}  // namespace
}  // namespace nimbra::relay
