// The Hub with rooms shared through a cluster, driven by a fake that holds
// every answer until the test hands it over, so the orders in which a store
// and its channels can deliver are played out one by one.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "relay/hub.h"

namespace nimbra::relay {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

const std::string Room(43, 'r');
const Clock::time_point T0 = Clock::time_point{} + 1h;

class FakeConn : public Conn {
 public:
  void send(std::shared_ptr<const std::string> text) override { sent.push_back(*text); }
  void send_ping() override {}
  void close(std::uint16_t code, std::string_view, std::chrono::milliseconds) override { closed_with.push_back(code); }
  void abort() override {}
  std::size_t queued_bytes() const override { return 0; }

  json::object msg(std::size_t i) const { return json::parse(sent.at(i)).as_object(); }
  std::vector<std::string> sent;
  std::vector<std::uint16_t> closed_with;
};

class FakeCluster : public Cluster {
 public:
  void set_events(ClusterEvents* e) override { events = e; }
  const std::string& node_id() const override { return node; }
  bool up() const override { return is_up; }
  void check_join(const std::string& addr, const std::string& room, const std::string&,
                  std::function<void(ClusterCheck)> done) override {
    calls.push_back("check " + addr + " " + room);
    checks.push_back(std::move(done));
  }
  void join(const std::string&, const ClusterMember& m, std::function<void(ClusterJoin)> done) override {
    calls.push_back("join " + m.cid + " " + m.node);
    joins.push_back(std::move(done));
  }
  void leave(const std::string&, const std::string& cid) override { calls.push_back("leave " + cid); }
  void remove(const std::string&, const std::string& cid) override { calls.push_back("remove " + cid); }
  void expire(const std::string&) override { calls.push_back("expire"); }
  void forward(const std::string& to, const std::string&, const std::string& cid, const std::string& payload) override {
    calls.push_back("forward " + to + " " + cid + " " + payload);
  }
  void resync(const std::string&, const std::vector<ClusterMember>& members,
              std::function<void(ClusterResync)> done) override {
    std::string line = "resync";
    for (const auto& m : members) line += " " + m.cid;
    calls.push_back(line);
    resyncs.push_back(std::move(done));
  }
  void forget_rooms_except(const std::vector<std::string>& rooms) override {
    calls.push_back("forget except " + std::to_string(rooms.size()));
  }

  std::string node = "HERE";
  bool is_up = true;
  ClusterEvents* events = nullptr;
  std::vector<std::string> calls;
  std::vector<std::function<void(ClusterCheck)>> checks;
  std::vector<std::function<void(ClusterJoin)>> joins;
  std::vector<std::function<void(ClusterResync)>> resyncs;
};

ClusterMember here(const std::shared_ptr<FakeConn>& c) { return {c->cid, c->did, c->label, "HERE"}; }
ClusterMember there(const std::string& cid) { return {cid, "did-" + cid, "L", "THERE"}; }

std::vector<std::string> cids_in(const json::object& env) {
  std::vector<std::string> out;
  for (const auto& p : env.at("peers").as_array()) out.emplace_back(p.at("cid").as_string());
  return out;
}

// One Hub on a fake cluster.
struct Node {
  Node() {
    auto c = std::make_unique<FakeCluster>();
    cluster = c.get();
    hub = std::make_unique<Hub>(Options{}, [this](const std::string& l) { log.push_back(l); }, nullptr,
                                std::move(c));
  }

  ClusterEvents& events() { return *cluster->events; }

  std::shared_ptr<FakeConn> conn(const std::string& did) {
    auto c = std::make_shared<FakeConn>();
    c->id = next_id++;
    c->cid = "cid-" + did;
    c->did = did;
    c->label = "L";
    c->room = Room;
    c->addr = "10.0.0.1";
    return c;
  }

  // Starts a join; its answer is the last of cluster->joins.
  std::shared_ptr<FakeConn> start_join(const std::string& did, std::optional<bool>* result) {
    auto c = conn(did);
    hub->join(c, T0, [result](bool ok) { *result = ok; });
    return c;
  }

  // A join answered at once with the room at `version`.
  std::shared_ptr<FakeConn> joined(const std::string& did, std::uint64_t version, std::vector<ClusterMember> before) {
    std::optional<bool> ok;
    auto c = start_join(did, &ok);
    before.push_back(here(c));
    cluster->joins.back()(ClusterJoin{ClusterJoin::Ok, RoomView{version, before}});
    EXPECT_EQ(ok, std::optional<bool>(true));
    return c;
  }

  FakeCluster* cluster = nullptr;
  std::vector<std::string> log;
  std::unique_ptr<Hub> hub;
  ConnId next_id = 1;
  ClusterMember here_member;
};

class HubClusterTest : public ::testing::Test, public Node {};

TEST_F(HubClusterTest, JoinDecidedByTheClusterAndAnsweredLater) {
  std::optional<JoinVerdict> verdict;
  auto ask = [&](std::string query) {
    verdict.reset();
    hub->check_join(query, "10.0.0.1", T0, [&](JoinVerdict v) { verdict = std::move(v); });
  };
  auto status = [&] { return verdict && std::holds_alternative<Rejection>(*verdict) ? std::get<Rejection>(*verdict).status : 0u; };

  // The cluster's answer is awaited; nothing is decided before it.
  ask("room=" + Room + "&did=A");
  EXPECT_FALSE(verdict);
  EXPECT_EQ(cluster->calls.back(), "check 10.0.0.1 " + Room);
  cluster->checks.back()(ClusterCheck{409, "room full"});
  EXPECT_EQ(status(), 409u);
  EXPECT_EQ(log.back(), "rejected addr=10.0.0.1 status=409 reason=room full");

  // A query that does not parse still spends the address budget in the
  // cluster, and the address refusal comes first, as in memory.
  ask("room=short&did=A");
  EXPECT_EQ(cluster->calls.back(), "check 10.0.0.1 ");
  cluster->checks.back()(ClusterCheck{0, ""});
  EXPECT_EQ(status(), 400u);
  ask("room=short&did=A");
  cluster->checks.back()(ClusterCheck{429, "too many joins from address"});
  EXPECT_EQ(status(), 429u);

  ask("room=" + Room + "&did=A");
  cluster->checks.back()(ClusterCheck{0, ""});
  ASSERT_TRUE(verdict && std::holds_alternative<JoinRequest>(*verdict));
  EXPECT_EQ(std::get<JoinRequest>(*verdict).did, "A");

  // Unreachable: 503 at once, and no log line per join.
  cluster->is_up = false;
  std::size_t lines = log.size(), asked = cluster->calls.size();
  ask("room=" + Room + "&did=A");
  EXPECT_EQ(status(), 503u);
  EXPECT_EQ(log.size(), lines);
  EXPECT_EQ(cluster->calls.size(), asked);
}

TEST_F(HubClusterTest, ListsArriveInVersionOrderWhateverTheChannelsDo) {
  auto a = joined("A", 5, {});
  ASSERT_EQ(a->sent.size(), 1u);
  EXPECT_EQ(cids_in(a->msg(0)), (std::vector<std::string>{a->cid}));

  // B's join is written at version 6; before its answer comes back, the
  // channel brings version 7, where a member on another relay joined too.
  std::optional<bool> ok;
  auto b = start_join("B", &ok);
  EXPECT_EQ(cluster->calls.back(), "join " + b->cid + " HERE");
  events().on_presence(Room, RoomView{7, {here(a), here(b), there("R")}});
  ASSERT_EQ(a->sent.size(), 2u);
  EXPECT_EQ(cids_in(a->msg(1)), (std::vector<std::string>{a->cid, b->cid, "R"}));
  EXPECT_TRUE(b->sent.empty()) << "not a member before its answer";
  cluster->joins.back()(ClusterJoin{ClusterJoin::Ok, RoomView{6, {here(a), here(b)}}});
  EXPECT_EQ(ok, std::optional<bool>(true));
  // B gets its own join's list and then the newer one; A nothing older.
  ASSERT_EQ(b->sent.size(), 2u);
  EXPECT_EQ(b->msg(0).at("type"), "joined");
  EXPECT_EQ(cids_in(b->msg(0)), (std::vector<std::string>{a->cid, b->cid}));
  EXPECT_EQ(cids_in(b->msg(1)), (std::vector<std::string>{a->cid, b->cid, "R"}));
  EXPECT_EQ(a->sent.size(), 2u);
  // Version 6 from the channel, late, is dropped.
  events().on_presence(Room, RoomView{6, {here(a), here(b)}});
  EXPECT_EQ(a->sent.size(), 2u);
  EXPECT_EQ(b->sent.size(), 2u);
  EXPECT_TRUE(b->closed_with.empty());
}

// The first member here: the room's lists reach this node from the moment
// its record is written, before its join is answered.
TEST_F(HubClusterTest, FirstMemberHereHearsListsThatOvertookItsAnswer) {
  std::optional<bool> ok;
  auto b = start_join("B", &ok);
  events().on_presence(Room, RoomView{7, {there("R"), here(b), there("S")}});
  cluster->joins.back()(ClusterJoin{ClusterJoin::Ok, RoomView{6, {there("R"), here(b)}}});
  ASSERT_EQ(b->sent.size(), 2u);
  EXPECT_EQ(cids_in(b->msg(0)), (std::vector<std::string>{"R", b->cid}));
  EXPECT_EQ(b->msg(1).at("type"), "presence");
  EXPECT_EQ(cids_in(b->msg(1)), (std::vector<std::string>{"R", b->cid, "S"}));

  // A refused join keeps nothing of the room.
  std::optional<bool> refused;
  const std::string other(43, 'o');
  auto c = conn("C");
  c->room = other;
  hub->join(c, T0, [&](bool v) { refused = v; });
  events().on_presence(other, RoomView{9, {there("Q")}});
  cluster->joins.back()(ClusterJoin{ClusterJoin::Full, {}});
  EXPECT_EQ(refused, std::optional<bool>(false));
  auto d = conn("D");
  d->room = other;
  std::optional<bool> later;
  hub->join(d, T0, [&](bool v) { later = v; });
  cluster->joins.back()(ClusterJoin{ClusterJoin::Ok, RoomView{8, {there("Q"), here(d)}}});
  ASSERT_EQ(d->sent.size(), 1u) << "a list from before it was refused is not sent";
}

TEST_F(HubClusterTest, AMemberGoneBeforeItsAnswerCameIsClosed) {
  struct Case {
    const char* name;
    std::function<void(Node&, const std::shared_ptr<FakeConn>&)> meanwhile;
    std::uint16_t code;
  };
  const Case cases[] = {
      {"close_overtook_the_answer",
       [](Node& t, const std::shared_ptr<FakeConn>& c) { t.events().on_close(Room, c->cid, CloseExpired); },
       CloseExpired},
      // A newer list without it: the same device took over elsewhere...
      {"newer_list_has_its_device",
       [](Node& t, const std::shared_ptr<FakeConn>& c) {
         t.events().on_presence(Room, RoomView{9, {t.here_member, ClusterMember{"other", c->did, "L", "THERE"}}});
       },
       CloseTookOver},
      // ...or someone removed it.
      {"newer_list_without_it",
       [](Node& t, const std::shared_ptr<FakeConn>&) { t.events().on_presence(Room, RoomView{9, {t.here_member}}); },
       CloseRemoved},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Node t;
    auto a = t.joined("A", 5, {});
    t.here_member = here(a);
    std::optional<bool> ok;
    auto b = t.start_join("B", &ok);
    k.meanwhile(t, b);
    t.cluster->joins.back()(ClusterJoin{ClusterJoin::Ok, RoomView{6, {here(a), here(b)}}});
    EXPECT_EQ(b->closed_with, (std::vector<std::uint16_t>{k.code}));
    // It is out of the room here too: a message to it goes nowhere.
    std::size_t seen = b->sent.size(), calls = t.cluster->calls.size();
    t.hub->receive(*a, R"({"type":"text","to":")" + b->cid + R"(","blob":"x"})", T0);
    EXPECT_EQ(b->sent.size(), seen);
    EXPECT_EQ(t.cluster->calls.size(), calls);
  }
}

TEST_F(HubClusterTest, EnvelopesGoToTheNodeTheMemberIsOn) {
  auto a = joined("A", 5, {there("R")});
  auto b = joined("B", 6, {there("R"), here(a)});
  a->sent.clear();
  b->sent.clear();

  hub->receive(*a, R"({"type":"text","to":")" + b->cid + R"(","blob":"local"})", T0);
  ASSERT_EQ(b->sent.size(), 1u) << "members on one relay are reached directly";
  hub->receive(*a, R"({"type":"text","to":"R","blob":"far"})", T0);
  EXPECT_EQ(cluster->calls.back(), "forward THERE R " + std::string(R"({"type":"text","blob":"far","from":")") + a->cid + "\"}");

  // An envelope from another relay reaches only a member of that room.
  events().on_envelope(Room, b->cid, "payload");
  EXPECT_EQ(b->sent.back(), "payload");
  events().on_envelope(std::string(43, 'x'), b->cid, "wrong room");
  EXPECT_EQ(b->sent.back(), "payload");

  // A member listed on this node that already left is not looked for
  // elsewhere.
  hub->leave(*b, 1000);
  EXPECT_EQ(cluster->calls.back(), "leave " + b->cid);
  std::size_t calls = cluster->calls.size();
  hub->receive(*a, R"({"type":"text","to":")" + b->cid + R"(","blob":"gone"})", T0);
  EXPECT_EQ(cluster->calls.size(), calls);

  // Remove and expire go through the cluster, which tells every node.
  hub->receive(*a, R"({"type":"remove","cid":"R"})", T0);
  EXPECT_EQ(cluster->calls.back(), "remove R");
  hub->receive(*a, R"({"type":"expire"})", T0);
  EXPECT_EQ(cluster->calls.back(), "expire");
  EXPECT_EQ(a->closed_with, (std::vector<std::uint16_t>{CloseExpired}));
}

TEST_F(HubClusterTest, WhileTheStoreIsAwayLocalMembersCarryOnAndAreResyncedAfter) {
  auto a = joined("A", 5, {there("R")});
  auto b = joined("B", 6, {there("R"), here(a)});
  auto c = joined("C", 7, {there("R"), here(a), here(b)});
  cluster->is_up = false;
  a->sent.clear();
  std::size_t calls = cluster->calls.size();

  hub->receive(*b, R"({"type":"text","to":")" + a->cid + R"(","blob":"still"})", T0);
  ASSERT_EQ(a->sent.size(), 1u);
  hub->receive(*b, R"({"type":"text","to":"R","blob":"lost"})", T0);
  // A leave here is heard here at once.
  hub->leave(*b, 1000);
  ASSERT_EQ(a->sent.size(), 2u);
  EXPECT_EQ(cids_in(a->msg(1)), (std::vector<std::string>{"R", a->cid, c->cid}));
  EXPECT_EQ(cluster->calls.size(), calls) << "nothing is sent to a store that is away";

  // Back: the members still here are registered again; one whose device
  // joined elsewhere meanwhile is closed.
  cluster->is_up = true;
  events().on_up();
  ASSERT_EQ(cluster->resyncs.size(), 1u);
  EXPECT_EQ(cluster->calls.at(calls), "forget except 1");
  EXPECT_EQ(cluster->calls.at(calls + 1), "resync " + a->cid + " " + c->cid);
  cluster->resyncs.back()(ClusterResync{true, RoomView{20, {there("R"), here(a)}}, {{c->cid, CloseTookOver}}});
  EXPECT_EQ(c->closed_with, (std::vector<std::uint16_t>{CloseTookOver}));
  EXPECT_TRUE(a->closed_with.empty());
  EXPECT_EQ(cids_in(json::parse(a->sent.back()).as_object()), (std::vector<std::string>{"R", a->cid}));
}

}  // namespace
}  // namespace nimbra::relay
