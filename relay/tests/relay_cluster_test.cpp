// Several real relays sharing rooms through a real redis-server, with the
// members of one room spread over them.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>

#include "raw_socket.h"
#include "redis_process.h"
#include "relay_process.h"
#include "tcp_forwarder.h"
#include "envelope_reads.h"
#include "ws_client.h"

namespace nimbra::relay::testing {
namespace {

namespace json = boost::json;

const std::string RoomA(43, 'A');
const std::string RoomB = std::string(42, 'B') + "_";

// A node's liveness key lives 6 s and every node sweeps every 2 s; the
// rest is margin for delivery on a busy machine.
constexpr auto DeadRelayBound = 9500ms;

std::string join_target(const std::string& room, const std::string& did, const std::string& label = "L") {
  return "/ws?room=" + room + "&did=" + did + "&label=" + label;
}

// Reads presence until one lists exactly `cids` in that order; lists in
// between (the room passing through other states) are skipped. Anything
// other than presence, or no such list in time, fails.
bool await_presence(PlainClient& c, const std::vector<std::string>& cids, std::chrono::milliseconds limit = 5s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<std::string> last;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    Received r = c.read(left);
    if (r.kind != Received::Text) break;
    auto env = json::parse(r.text).as_object();
    if (str(env.at("type")) != "presence") {
      ADD_FAILURE() << "expected presence, got " << r.text;
      return false;
    }
    last = peer_cids(env);
    if (last == cids) return true;
  }
  std::string got;
  for (const auto& s : last) got += s + " ";
  ADD_FAILURE() << "no presence with the expected members; last had: " << got;
  return false;
}

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Each event loop of a relay is a node with a Redis connection of its own
// and says "redis connected" for itself; a join may land on any loop, and
// one whose loop is not up yet gets 503. So a relay is ready once every
// loop has said it; not so within `limit` fails. Returns the log.
std::string await_connected(RelayProcess& relay, std::chrono::milliseconds limit = 5s) {
  const char* threads = std::getenv("NIMBRA_RELAY_TEST_THREADS");
  std::size_t loops = threads && *threads ? std::stoul(threads) : 1;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::string log = relay.log();
    if (count(log, "redis connected") >= loops) return log;
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "not every loop connected to redis:\n" << log;
      return log;
    }
    std::this_thread::sleep_for(5ms);
  }
}

// Two or three relays on one Redis. The Redis is declared first so that it
// outlives the relays.
struct Cluster {
  // `db`: "/N" to put the rooms in Redis database N.
  explicit Cluster(int n, std::vector<std::string> args = {}, const std::string& db = "") {
    for (int i = 0; i < n; ++i) {
      auto a = args;
      a.insert(a.end(), {"--redis", redis.url() + db});
      relays.push_back(std::make_unique<RelayProcess>(a));
    }
    for (auto& r : relays) {
      auto log = await_connected(*r);
      EXPECT_NE(log.find("redis connected 127.0.0.1:" + std::to_string(redis.port()) + " node="), std::string::npos)
          << log;
    }
  }
  RelayProcess& operator[](std::size_t i) { return *relays.at(i); }

  RedisProcess redis;
  std::vector<std::unique_ptr<RelayProcess>> relays;
};

// Two relays on one Redis, one of them (`cut_off`) reaching it through a
// forwarder the test cuts, so the room can change behind that relay's back
// while the other keeps Redis. Members end in reverse: that relay first,
// Redis last.
struct CutOffPair {
  explicit CutOffPair(const std::vector<std::string>& args) : cluster(1, args), path(cluster.redis.port()) {
    auto a = args;
    a.insert(a.end(), {"--redis", "redis://127.0.0.1:" + std::to_string(path.port())});
    cut_off = std::make_unique<RelayProcess>(a);
  }

  Cluster cluster;
  TcpForwarder path;
  std::unique_ptr<RelayProcess> cut_off;
};

struct Member {
  std::unique_ptr<PlainClient> ws;
  std::string cid;
  json::object joined;
};

// Joins and reads "joined".
Member enter(RelayProcess& relay, const std::string& room, const std::string& did, const std::string& label = "L") {
  Member m;
  m.ws = std::make_unique<PlainClient>();
  unsigned status = m.ws->open(relay.port(), join_target(room, did, label));
  EXPECT_EQ(status, 101u) << "join of " << did;
  if (status != 101) return m;
  m.joined = read_json(*m.ws);
  EXPECT_EQ(str(m.joined.at("type")), "joined") << did;
  m.cid = str(m.joined.at("cid"));
  return m;
}

// The status /healthz answers with, which a load balancer checks.
unsigned health(RelayProcess& relay) {
  RawSocket s(relay.port());
  if (!s.connected() || !s.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")) return 0;
  return RawSocket::status_of(s.read_until_end(5000ms).data);
}

TEST(RelayCluster, OneRoomOverTwoRelays) {
  Cluster c(2);
  auto a = enter(c[0], RoomA, "devA", "Desk%20%E2%80%94%20PC");
  EXPECT_EQ(a.joined.at("peers"),
            json::parse(R"([{"cid":")" + a.cid + R"(","did":"devA","label":"Desk \u2014 PC","state":"here"}])"));
  auto b = enter(c[1], RoomA, "devB", "Phone");
  // The whole room, in join order, in today's record format.
  EXPECT_EQ(b.joined.at("peers"),
            json::parse(R"([{"cid":")" + a.cid + R"(","did":"devA","label":"Desk \u2014 PC","state":"here"},)" +
                        R"({"cid":")" + b.cid + R"(","did":"devB","label":"Phone","state":"here"}])"));
  auto pa = read_json(*a.ws);
  EXPECT_EQ(str(pa.at("type")), "presence");
  EXPECT_EQ(pa.at("peers"), b.joined.at("peers"));

  auto d = enter(c[0], RoomA, "devD");
  EXPECT_EQ(peer_cids(d.joined), (std::vector<std::string>{a.cid, b.cid, d.cid}));
  EXPECT_TRUE(await_presence(*a.ws, {a.cid, b.cid, d.cid}));
  EXPECT_TRUE(await_presence(*b.ws, {a.cid, b.cid, d.cid}));

  // Another room on the other relay hears nothing of room A.
  auto e = enter(c[1], RoomB, "devE");
  EXPECT_EQ(peer_cids(e.joined), (std::vector<std::string>{e.cid}));

  // From relay 0 to relay 1 and back, "from"/"did" set by the relay that
  // took the envelope.
  a.ws->send(R"({"msg":"PAKEMSG","to":")" + b.cid + R"(","type":"pake"})");
  EXPECT_EQ(read_json(*b.ws), json::parse(R"({"msg":"PAKEMSG","type":"pake","from":")" + a.cid + R"(","did":"devA"})"));
  b.ws->send(R"({"type":"text","to":")" + a.cid + R"(","n":3,"blob":"SEALEDBLOB","mid":"m"})");
  EXPECT_EQ(read_json(*a.ws),
            json::parse(R"({"type":"text","n":3,"blob":"SEALEDBLOB","mid":"m","from":")" + b.cid + R"("})"));
  // A forged "from" is replaced.
  b.ws->send(R"({"type":"text","to":")" + d.cid + R"(","from":")" + a.cid + R"(","blob":"x"})");
  EXPECT_EQ(str(read_json(*d.ws).at("from")), b.cid);

  // Relay envelopes cannot be forged towards a peer on another relay, nor
  // can a member reach another room's member; the text that follows must be
  // the next thing each sees.
  a.ws->send(R"({"type":"presence","to":")" + b.cid + R"(","peers":[]})");
  a.ws->send(R"({"type":"error","to":")" + b.cid + R"(","code":"expired"})");
  a.ws->send(R"({"type":"text","to":")" + e.cid + R"(","blob":"wrong room"})");
  a.ws->send(R"({"type":"text","to":")" + b.cid + R"(","blob":"after"})");
  EXPECT_EQ(str(read_json(*b.ws).at("blob")), "after");
  e.ws->send(R"({"type":"ping"})");
  EXPECT_EQ(e.ws->read().text, R"({"type":"pong"})");

  // A member leaving relay 1 is gone from the lists on relay 0.
  b.ws->close();
  EXPECT_TRUE(await_presence(*a.ws, {a.cid, d.cid}));
  EXPECT_TRUE(await_presence(*d.ws, {a.cid, d.cid}));

  auto log1 = c[1].log_with("leave cid=" + b.cid);
  EXPECT_NE(log1.find("join cid=" + b.cid + " room=AAAAAAAA addr=127.0.0.1\n"), std::string::npos) << log1;
  EXPECT_NE(log1.find("leave cid=" + b.cid + " room=AAAAAAAA code=1000\n"), std::string::npos) << log1;
  for (auto* relay : {&c[0], &c[1]})
    for (const char* secret : {"PAKEMSG", "SEALEDBLOB", "Desk", RoomA.c_str()})
      EXPECT_EQ(relay->log().find(secret), std::string::npos) << "log shows " << secret;
}

// Redis named by a host name: the name is looked up beside the event loop,
// and an address of it that does not answer (::1 when Redis listens on
// 127.0.0.1 only) does not keep the relay from the one that does.
TEST(RelayCluster, RedisNamedByItsHostName) {
  Cluster c(1);
  std::string port = std::to_string(c.redis.port());
  RelayProcess named({"--redis", "redis://localhost:" + port});
  auto log = await_connected(named, 8s);
  ASSERT_NE(log.find("redis connected localhost:" + port + " node="), std::string::npos) << log;
  auto a = enter(c[0], RoomA, "devA");
  auto b = enter(named, RoomA, "devB");
  EXPECT_EQ(peer_cids(b.joined), (std::vector<std::string>{a.cid, b.cid}));
}

TEST(RelayCluster, TakeOverRemoveAndExpireReachEveryRelay) {
  Cluster c(2, {"--expire-hold", "1m"}, "/5");
  // The same device coming back on the other relay takes over.
  auto old_a = enter(c[0], RoomA, "devA");
  auto a = enter(c[1], RoomA, "devA");
  EXPECT_EQ(peer_cids(a.joined), (std::vector<std::string>{a.cid}));
  EXPECT_EQ(old_a.ws->read_until_closed(), std::optional<std::uint16_t>(4001));

  // A member on relay 1 removes one on relay 0.
  auto b = enter(c[0], RoomA, "devB");
  EXPECT_TRUE(await_presence(*a.ws, {a.cid, b.cid}));
  a.ws->send(R"({"type":"remove","cid":")" + b.cid + R"("})");
  EXPECT_EQ(b.ws->read_until_closed(), std::optional<std::uint16_t>(4002));
  EXPECT_TRUE(await_presence(*a.ws, {a.cid}));

  // An expire from relay 0 ends members on both and holds the room on both.
  auto x = enter(c[0], RoomA, "devX");
  EXPECT_TRUE(await_presence(*a.ws, {a.cid, x.cid}));
  x.ws->send(R"({"type":"expire"})");
  EXPECT_EQ(a.ws->read_until_closed(), std::optional<std::uint16_t>(4003));
  EXPECT_EQ(x.ws->read_until_closed(), std::optional<std::uint16_t>(4003));
  for (auto* relay : {&c[0], &c[1]}) {
    PlainClient late;
    EXPECT_EQ(late.open(relay->port(), join_target(RoomA, "devD")), 410u);
  }
  auto other = enter(c[1], RoomB, "devD");
  EXPECT_EQ(peer_cids(other.joined), (std::vector<std::string>{other.cid}));
  // Relays on another database of the same Redis have rooms of their own.
  RelayProcess elsewhere({"--redis", c.redis.url() + "/6"});
  ASSERT_NE(await_connected(elsewhere).find("redis connected"), std::string::npos);
  auto fresh = enter(elsewhere, RoomA, "devA");
  EXPECT_EQ(peer_cids(fresh.joined), (std::vector<std::string>{fresh.cid}));

  auto log0 = c[0].log_with("status=410");
  auto log1 = c[1].log_with("status=410");
  for (const char* line : {" code=4001 reason=tookover\n", " code=4002 reason=removed\n", " code=4003 reason=expired\n",
                           "status=410 reason=room expired\n"})
    EXPECT_NE(log0.find(line), std::string::npos) << line << "\n" << log0;
  EXPECT_NE(log1.find(" code=4003 reason=expired\n"), std::string::npos) << log1;
  EXPECT_NE(log1.find("status=410 reason=room expired\n"), std::string::npos) << log1;
}

TEST(RelayCluster, RoomSizeAndJoinRatesCountOverAllRelays) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // Joins in turn: relay index, room, did, expected status.
    std::vector<std::tuple<int, std::string, std::string, unsigned>> joins;
  };
  const Case cases[] = {
      {"room_full",
       {"--max-room-members", "2", "--join-rate-per-addr", "1000"},
       {{0, RoomA, "devA", 101}, {1, RoomA, "devB", 101}, {0, RoomA, "devC", 409}, {1, RoomA, "devC", 409},
        // A device already in the full room may come back, on either relay.
        {0, RoomA, "devB", 101}, {1, RoomB, "devC", 101}}},
      {"addr_rate",
       {"--join-rate-per-addr", "3"},
       {{0, RoomA, "d1", 101}, {1, RoomA, "d2", 101}, {0, RoomB, "d3", 101}, {1, RoomB, "d4", 429}}},
      {"room_rate",
       {"--join-rate-per-room", "2", "--join-rate-per-addr", "1000"},
       {{0, RoomA, "d1", 101}, {1, RoomA, "d2", 101}, {0, RoomA, "d3", 429}, {1, RoomB, "d3", 101}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Cluster c(2, k.args);
    std::vector<std::unique_ptr<PlainClient>> kept;
    for (const auto& [relay, room, did, status] : k.joins) {
      auto client = std::make_unique<PlainClient>();
      unsigned got = client->open(c[relay].port(), join_target(room, did));
      EXPECT_EQ(got, status) << did << " on relay " << relay;
      // The member is in once "joined" arrives, which may be after the
      // handshake's answer; the next join is checked only then.
      if (got == 101) {
        EXPECT_EQ(str(read_json(*client).at("type")), "joined") << did;
      }
      kept.push_back(std::move(client));
    }
  }
}

// Joins racing on both relays for the last places: the room never holds
// more than its size, however the checks before the handshakes fell out.
TEST(RelayCluster, ConcurrentJoinsOverRelaysNeverOverfillARoom) {
  constexpr int Size = 3, Racers = 12;
  Cluster c(2, {"--max-room-members", std::to_string(Size), "--join-rate-per-addr", "1000", "--join-rate-per-room",
                "1000"});
  std::vector<std::unique_ptr<PlainClient>> clients(Racers);
  std::vector<unsigned> status(Racers, 0);
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  for (int i = 0; i < Racers; ++i) {
    clients[i] = std::make_unique<PlainClient>();
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      status[i] = clients[i]->open(c[i % 2].port(), join_target(RoomA, "racer" + std::to_string(i)));
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  // Each one let through the handshake is either a member ("joined") or
  // closed with 1013 because the room filled meanwhile.
  std::vector<int> members;
  for (int i = 0; i < Racers; ++i) {
    if (status[i] != 101) {
      EXPECT_EQ(status[i], 409u) << i;
      continue;
    }
    Received r = clients[i]->read();
    if (r.kind == Received::Text && json::parse(r.text).as_object().at("type") == "joined") {
      members.push_back(i);
    } else {
      EXPECT_EQ(r.kind, Received::Closed) << i << " " << r.text;
      EXPECT_EQ(r.close_code, 1013) << i;
    }
  }
  EXPECT_EQ(members.size(), static_cast<std::size_t>(Size));
  for (auto* relay : {&c[0], &c[1]}) {
    PlainClient late;
    EXPECT_EQ(late.open(relay->port(), join_target(RoomA, "late")), 409u);
  }
  // No list any member hears holds more than the room's size. (A read that
  // runs out of time ends that client, so this comes last.)
  for (int i : members) {
    for (;;) {
      Received r = clients[i]->read(300ms);
      if (r.kind != Received::Text) break;
      EXPECT_LE(peer_cids(json::parse(r.text).as_object()).size(), static_cast<std::size_t>(Size)) << r.text;
    }
  }
}

TEST(RelayCluster, KilledRelayLeavesPresenceWithinTheBound) {
  Cluster c(3);
  auto a = enter(c[0], RoomA, "devA");
  auto b = enter(c[1], RoomA, "devB");
  auto x = enter(c[2], RoomA, "devX");
  EXPECT_EQ(peer_cids(x.joined), (std::vector<std::string>{a.cid, b.cid, x.cid}));
  EXPECT_TRUE(await_presence(*a.ws, {a.cid, b.cid, x.cid}));
  auto killed = std::chrono::steady_clock::now();
  c[1].stop(SIGKILL, 5s);
  EXPECT_TRUE(await_presence(*a.ws, {a.cid, x.cid}, DeadRelayBound));
  auto took = std::chrono::steady_clock::now() - killed;
  EXPECT_LT(took, DeadRelayBound);
  EXPECT_TRUE(await_presence(*x.ws, {a.cid, x.cid}, 1s));
  // Its members no longer count: a new join sees the live ones only.
  auto d = enter(c[2], RoomA, "devD");
  EXPECT_EQ(peer_cids(d.joined), (std::vector<std::string>{a.cid, x.cid, d.cid}));
}

TEST(RelayCluster, RedisOutageRefusesJoinsKeepsLocalTalkAndRecovers) {
  Cluster c(2);
  auto a = enter(c[0], RoomA, "devA");
  auto b = enter(c[0], RoomA, "devB");
  auto x = enter(c[1], RoomA, "devX");
  EXPECT_TRUE(await_presence(*a.ws, {a.cid, b.cid, x.cid}));
  EXPECT_TRUE(await_presence(*b.ws, {a.cid, b.cid, x.cid}));

  c.redis.stop();
  for (auto* relay : {&c[0], &c[1]}) {
    auto log = relay->log_with("redis unreachable", 5s);
    ASSERT_NE(log.find("redis unreachable"), std::string::npos) << log;
  }
  EXPECT_EQ(health(c[0]), 503u);
  for (int i = 0; i < 3; ++i)
    for (auto* relay : {&c[0], &c[1]}) {
      PlainClient refused;
      EXPECT_EQ(refused.open(relay->port(), join_target(RoomB, "d" + std::to_string(i))), 503u);
    }
  // Members on one relay keep talking, and a leave there is still heard.
  a.ws->send(R"({"type":"text","to":")" + b.cid + R"(","blob":"while down"})");
  EXPECT_EQ(str(read_json(*b.ws).at("blob")), "while down");
  b.ws->close();
  EXPECT_TRUE(await_presence(*a.ws, {a.cid, x.cid}));
  // One line for the outage, not one per refused join or retry.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(count(c[0].log(), "redis unreachable"), 1u) << c[0].log();
  EXPECT_EQ(count(c[0].log(), "status=503"), 0u) << c[0].log();

  c.redis.start();
  for (auto* relay : {&c[0], &c[1]}) {
    auto log = relay->log_with("redis reachable again", 10s);
    ASSERT_NE(log.find("redis reachable again"), std::string::npos) << log;
  }
  EXPECT_EQ(health(c[0]), 200u);
  // The room was rebuilt from the relays' members: the one that left while
  // Redis was away is not in it.
  auto d = enter(c[1], RoomB, "devD");
  auto y = enter(c[1], RoomA, "devY");
  auto listed = peer_cids(y.joined);
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), (std::set<std::string>{a.cid, x.cid, y.cid}));
  EXPECT_EQ(listed.back(), y.cid);
  auto settled = listed;
  EXPECT_TRUE(await_presence(*a.ws, settled));
  // Across relays again, both ways.
  a.ws->send(R"({"type":"text","to":")" + y.cid + R"(","blob":"after"})");
  EXPECT_EQ(str(read_json(*y.ws).at("blob")), "after");
  y.ws->send(R"({"type":"text","to":")" + a.cid + R"(","blob":"back"})");
  EXPECT_EQ(str(read_json(*a.ws).at("blob")), "back");
}

// A relay told to stop takes its members out of the room on its way out,
// so the others hear of it at once rather than when its liveness runs out.
TEST(RelayCluster, StoppedRelayTakesItsMembersAlong) {
  Cluster c(2);
  auto a = enter(c[0], RoomA, "devA");
  auto b = enter(c[1], RoomA, "devB");
  EXPECT_TRUE(await_presence(*a.ws, {a.cid, b.cid}));
  auto stopped = std::chrono::steady_clock::now();
  kill(c[1].pid(), SIGTERM);
  EXPECT_EQ(b.ws->read_until_closed(), std::optional<std::uint16_t>(1001));
  EXPECT_TRUE(await_presence(*a.ws, {a.cid}, 3s));
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 3s);
  EXPECT_EQ(c[1].stop(SIGTERM, 5s), std::optional<int>(0));
}

// A Redis that hangs rather than going away: no join waits on it for long,
// and the relays come back once it answers again.
TEST(RelayCluster, HungRedisIsAnOutageToo) {
  Cluster c(2);
  auto a = enter(c[0], RoomA, "devA");
  auto x = enter(c[1], RoomA, "devX");
  EXPECT_TRUE(await_presence(*a.ws, {a.cid, x.cid}));
  c.redis.freeze();
  for (auto* relay : {&c[0], &c[1]}) {
    auto log = relay->log_with("redis unreachable", 6s);
    ASSERT_NE(log.find("redis unreachable"), std::string::npos) << log;
  }
  auto asked = std::chrono::steady_clock::now();
  PlainClient refused;
  EXPECT_EQ(refused.open(c[0].port(), join_target(RoomB, "devB")), 503u);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  c.redis.thaw();
  for (auto* relay : {&c[0], &c[1]}) {
    auto log = relay->log_with("redis reachable again", 12s);
    ASSERT_NE(log.find("redis reachable again"), std::string::npos) << log;
  }
  auto y = enter(c[1], RoomA, "devY");
  auto listed = peer_cids(y.joined);
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), (std::set<std::string>{a.cid, x.cid, y.cid}));
  EXPECT_TRUE(await_presence(*a.ws, listed));
  y.ws->send(R"({"type":"text","to":")" + a.cid + R"(","blob":"thawed"})");
  EXPECT_EQ(str(read_json(*a.ws).at("blob")), "thawed");
}

// Only one relay loses Redis while the other keeps it, so the room changes
// behind the cut-off relay's back; once back it re-registers its members
// against what happened meanwhile. Its path to Redis runs through a
// forwarder the test cuts, as Redis itself must stay up for the other.
TEST(RelayCluster, RelayCutOffFromRedisResyncsItsMembersOnReturn) {
  const std::vector<std::string> limits = {"--expire-hold", "1m", "--join-rate-per-addr", "1000"};
  CutOffPair pair(limits);
  RelayProcess& a_relay = *pair.cut_off;
  RelayProcess& b_relay = pair.cluster[0];
  TcpForwarder& path = pair.path;
  ASSERT_NE(await_connected(a_relay).find("redis connected"), std::string::npos) << a_relay.log();

  // Taken over: the device of one member on the cut-off relay joins again
  // on the other; another member there stays.
  const std::string RoomT(43, 'T');
  auto t_old = enter(a_relay, RoomT, "devT");
  auto k = enter(a_relay, RoomT, "devK");
  auto p = enter(b_relay, RoomT, "devP");
  // Expired from the other relay while the cut-off one has a member in it.
  const std::string RoomE(43, 'E');
  auto e_a = enter(a_relay, RoomE, "devEA");
  auto e_b = enter(b_relay, RoomE, "devEB");
  // Left: one of two members on the cut-off relay goes.
  const std::string RoomL(43, 'L');
  auto l_stay = enter(a_relay, RoomL, "devL1");
  auto l_go = enter(a_relay, RoomL, "devL2");
  auto l_b = enter(b_relay, RoomL, "devLB");
  // Left: the cut-off relay's only member goes, so it has no such room to
  // re-register at all.
  const std::string RoomF(43, 'F');
  auto f_a = enter(a_relay, RoomF, "devFA");
  auto f_b = enter(b_relay, RoomF, "devFB");
  EXPECT_TRUE(await_presence(*k.ws, {t_old.cid, k.cid, p.cid}));
  EXPECT_TRUE(await_presence(*e_a.ws, {e_a.cid, e_b.cid}));
  EXPECT_TRUE(await_presence(*l_stay.ws, {l_stay.cid, l_go.cid, l_b.cid}));
  EXPECT_TRUE(await_presence(*f_a.ws, {f_a.cid, f_b.cid}));

  path.cut();
  auto log_a = a_relay.log_with("redis unreachable", 5s);
  ASSERT_NE(log_a.find("redis unreachable"), std::string::npos) << log_a;
  EXPECT_EQ(health(a_relay), 503u);
  EXPECT_EQ(health(b_relay), 200u);

  auto t_new = enter(b_relay, RoomT, "devT");
  EXPECT_EQ(peer_cids(t_new.joined), (std::vector<std::string>{k.cid, p.cid, t_new.cid}));
  e_b.ws->send(R"({"type":"expire"})");
  EXPECT_EQ(e_b.ws->read_until_closed(), std::optional<std::uint16_t>(4003));
  l_go.ws->close();
  // Heard at once on its own relay, which needs no Redis for that.
  EXPECT_TRUE(await_presence(*l_stay.ws, {l_stay.cid, l_b.cid}));
  f_a.ws->close();

  path.mend();
  log_a = a_relay.log_with("redis reachable again", 12s);
  ASSERT_NE(log_a.find("redis reachable again"), std::string::npos) << log_a;

  EXPECT_EQ(t_old.ws->read_until_closed(), std::optional<std::uint16_t>(4001));
  EXPECT_TRUE(await_presence(*k.ws, {k.cid, p.cid, t_new.cid}));
  EXPECT_EQ(e_a.ws->read_until_closed(), std::optional<std::uint16_t>(4003));
  EXPECT_TRUE(await_presence(*l_b.ws, {l_stay.cid, l_b.cid}));
  EXPECT_TRUE(await_presence(*f_b.ws, {f_b.cid}));

  // The hold set from the other relay holds here too, and the rooms are
  // shared again both ways.
  PlainClient late;
  EXPECT_EQ(late.open(a_relay.port(), join_target(RoomE, "devLate")), 410u);
  auto y = enter(a_relay, RoomT, "devY");
  EXPECT_EQ(peer_cids(y.joined), (std::vector<std::string>{k.cid, p.cid, t_new.cid, y.cid}));
  EXPECT_TRUE(await_presence(*k.ws, {k.cid, p.cid, t_new.cid, y.cid}));
  t_new.ws->send(R"({"type":"text","to":")" + k.cid + R"(","blob":"across"})");
  EXPECT_EQ(str(read_json(*k.ws).at("blob")), "across");
  l_stay.ws->send(R"({"type":"text","to":")" + l_b.cid + R"(","blob":"back"})");
  EXPECT_EQ(str(read_json(*l_b.ws).at("blob")), "back");

  log_a = a_relay.log_with(" code=4003 reason=expired\n");
  EXPECT_EQ(count(log_a, "redis unreachable"), 1u) << log_a;
  for (const std::string& line : {"close cid=" + t_old.cid + " room=TTTTTTTT code=4001 reason=tookover\n",
                                 "close cid=" + e_a.cid + " room=EEEEEEEE code=4003 reason=expired\n"})
    EXPECT_NE(log_a.find(line), std::string::npos) << line << "\n" << log_a;
  EXPECT_EQ(b_relay.log().find("redis unreachable"), std::string::npos) << b_relay.log();
}

// Cut off for longer than its liveness: the other relay sweeps the cut-off
// relay's members out, so on return they are taken back where there is
// still room and closed with 1013 where the room filled meanwhile.
TEST(RelayCluster, RelayCutOffPastItsLivenessRejoinsWhereItFits) {
  const std::vector<std::string> limits = {"--max-room-members", "2", "--join-rate-per-addr", "1000"};
  CutOffPair pair(limits);
  RelayProcess& a_relay = *pair.cut_off;
  RelayProcess& b_relay = pair.cluster[0];
  TcpForwarder& path = pair.path;
  ASSERT_NE(await_connected(a_relay).find("redis connected"), std::string::npos) << a_relay.log();

  auto full_a = enter(a_relay, RoomA, "devA");
  auto full_b = enter(b_relay, RoomA, "devB");
  auto fits_a = enter(a_relay, RoomB, "devC");
  auto fits_b = enter(b_relay, RoomB, "devD");
  EXPECT_TRUE(await_presence(*full_a.ws, {full_a.cid, full_b.cid}));
  EXPECT_TRUE(await_presence(*fits_a.ws, {fits_a.cid, fits_b.cid}));

  path.cut();
  auto log_a = a_relay.log_with("redis unreachable", 5s);
  ASSERT_NE(log_a.find("redis unreachable"), std::string::npos) << log_a;
  EXPECT_TRUE(await_presence(*full_b.ws, {full_b.cid}, DeadRelayBound));
  EXPECT_TRUE(await_presence(*fits_b.ws, {fits_b.cid}, 1s));
  // The place the swept member had is taken.
  auto taker = enter(b_relay, RoomA, "devE");
  EXPECT_EQ(peer_cids(taker.joined), (std::vector<std::string>{full_b.cid, taker.cid}));

  path.mend();
  // The back-off may have grown to its longest step by now.
  log_a = a_relay.log_with("redis reachable again", 12s);
  ASSERT_NE(log_a.find("redis reachable again"), std::string::npos) << log_a;
  EXPECT_EQ(full_a.ws->read_until_closed(), std::optional<std::uint16_t>(1013));
  EXPECT_TRUE(await_presence(*fits_b.ws, {fits_b.cid, fits_a.cid}));
  EXPECT_TRUE(await_presence(*fits_a.ws, {fits_b.cid, fits_a.cid}));
  fits_b.ws->send(R"({"type":"text","to":")" + fits_a.cid + R"(","blob":"again"})");
  EXPECT_EQ(str(read_json(*fits_a.ws).at("blob")), "again");
  // The full room never listed three.
  PlainClient late;
  EXPECT_EQ(late.open(a_relay.port(), join_target(RoomA, "devF")), 409u);
  log_a = a_relay.log_with(" code=1013");
  EXPECT_NE(log_a.find("close cid=" + full_a.cid + " room=AAAAAAAA code=1013 "), std::string::npos) << log_a;
}

}  // namespace
}  // namespace nimbra::relay::testing
