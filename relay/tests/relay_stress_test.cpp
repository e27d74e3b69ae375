// The real relay under many members, floods, stuck peers and descriptor
// pressure, with its flags scaled down so each test takes seconds.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <boost/json.hpp>

#include <algorithm>
#include <functional>
#include <random>

#include "raw_socket.h"
#include "relay_process.h"
#include "envelope_reads.h"
#include "ws_client.h"

namespace nimbra::relay::testing {
namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

const std::string RoomA(43, 'A');

std::string join_target(const std::string& room, const std::string& did) {
  return "/ws?room=" + room + "&did=" + did + "&label=L";
}

std::unique_ptr<PlainClient> join(RelayProcess& relay, const std::string& room, const std::string& did) {
  auto c = std::make_unique<PlainClient>();
  EXPECT_EQ(c->open(relay.port(), join_target(room, did)), 101u) << "join of " << did;
  return c;
}

// Reads until a presence lists exactly `cids`, or the time is up.
bool await_presence(PlainClient& c, const std::vector<std::string>& cids, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) return false;
    Received r = c.read(left);
    if (r.kind != Received::Text) return false;
    auto env = json::parse(r.text).as_object();
    if (str(env.at("type")) == "presence" && peer_cids(env) == cids) return true;
  }
}

// GET over a bare socket; the body of the answer, empty on failure.
std::string http_body(std::uint16_t port, const std::string& path) {
  RawSocket s(port);
  if (!s.send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n")) return {};
  auto reply = s.read_until_end(5s);
  auto at = reply.data.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : reply.data.substr(at + 4);
}

long metric(std::uint16_t port, const std::string& name) {
  std::string body = http_body(port, "/metrics");
  auto at = body.find("\n" + name + " ");
  if (at == std::string::npos) return -1;
  return std::stol(body.substr(at + name.size() + 2));
}

// Polls /metrics until `name` has `value`; the last value seen otherwise.
// `between` runs between polls (to keep a member from going idle).
long await_metric(std::uint16_t port, const std::string& name, long value, std::chrono::milliseconds limit,
                  const std::function<void()>& between = [] {}) {
  auto deadline = Clock::now() + limit;
  long seen = metric(port, name);
  while (seen != value && Clock::now() < deadline) {
    between();
    std::this_thread::sleep_for(20ms);
    seen = metric(port, name);
  }
  return seen;
}

std::string text_to(const std::string& cid, std::size_t blob_bytes) {
  return R"({"type":"text","to":")" + cid + R"(","blob":")" + std::string(blob_bytes, 'x') + R"("})";
}

void raise_fd_limit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

int count_of(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Many members on one io_context, each a coroutine that joins, reads, and
// when its connection ends joins again after a short randomised back-off.
class MemberPool {
 public:
  struct Member {
    std::string target;
    int joins = 0;        // successful upgrades
    std::size_t peers = 0;  // peers in the last joined/presence; 0 while disconnected
    websocket::stream<beast::tcp_stream>* ws = nullptr;
  };

  explicit MemberPool(std::uint16_t port) : port_(port) {}

  ~MemberPool() {
    // Ends every coroutine: closing the sockets fails their reads, and
    // `stopping_` keeps them from reconnecting. Whatever is still pending
    // after that is destroyed with the io_context.
    stopping_ = true;
    for (auto& m : members_)
      if (m->ws) beast::get_lowest_layer(*m->ws).close();
    io_.run_for(2s);
  }

  void add(std::string target) {
    members_.push_back(std::make_unique<Member>());
    members_.back()->target = std::move(target);
  }

  void start() {
    for (auto& m : members_) net::co_spawn(io_, run(*m), net::detached);
  }

  // Runs the pool until `done` holds or `limit` passes.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      io_.run_for(20ms);
    }
    return true;
  }

  void run_for(std::chrono::milliseconds d) { io_.run_for(d); }

  const std::vector<std::unique_ptr<Member>>& members() const { return members_; }

 private:
  net::awaitable<void> run(Member& m) {
    constexpr auto use_tuple = net::as_tuple(net::use_awaitable);
    auto ex = co_await net::this_coro::executor;
    std::mt19937 rng(static_cast<unsigned>(std::hash<std::string>{}(m.target)));
    auto backoff = 20ms;
    tcp::endpoint ep(net::ip::make_address("127.0.0.1"), port_);
    while (!stopping_) {
      websocket::stream<beast::tcp_stream> ws(ex);
      m.ws = &ws;
      beast::get_lowest_layer(ws).expires_after(5s);
      auto [ec] = co_await beast::get_lowest_layer(ws).async_connect(ep, use_tuple);
      if (!ec) std::tie(ec) = co_await ws.async_handshake("localhost", m.target, use_tuple);
      if (!ec) {
        beast::get_lowest_layer(ws).expires_never();
        ++m.joins;
        backoff = 20ms;
        for (;;) {
          beast::flat_buffer buf;
          auto [rec, n] = co_await ws.async_read(buf, use_tuple);
          if (rec) break;
          boost::system::error_code pec;
          auto v = json::parse(beast::buffers_to_string(buf.data()), pec);
          if (pec || !v.is_object()) continue;
          std::string type = str(v.at("type"));
          if (type == "joined" || type == "presence") m.peers = v.at("peers").as_array().size();
        }
      }
      m.peers = 0;
      m.ws = nullptr;
      if (stopping_) break;
      // Back off with jitter, so members do not come back in lock step.
      net::steady_timer wait(ex);
      wait.expires_after(backoff + std::chrono::milliseconds(rng() % (backoff.count() + 1)));
      co_await wait.async_wait(use_tuple);
      backoff = std::min(backoff * 2, std::chrono::milliseconds(400));
    }
  }

  std::uint16_t port_;
  // Before the io_context, so coroutines destroyed with it never outlive
  // the members they point at.
  std::vector<std::unique_ptr<Member>> members_;
  net::io_context io_;
  bool stopping_ = false;
};

// 2,000 members in 1,000 rooms; the relay is killed and started again on
// the same port. Every member comes back, and its room lists both again.
TEST(RelayStress, TwoThousandMembersRejoinAfterTheRelayIsKilled) {
  raise_fd_limit();
  const std::vector<std::string> flags = {"--join-rate-per-addr", "1000000000", "--join-rate-per-room", "1000000000",
                                          "--max-handshakes-per-addr", "4096"};
  auto relay = std::make_unique<RelayProcess>(flags);
  const std::uint16_t port = relay->port();
  MemberPool pool(port);
  for (int room = 0; room < 1000; ++room) {
    std::string name = std::to_string(1000000 + room);
    name = std::string(43 - name.size(), 'r') + name;
    for (int member = 0; member < 2; ++member) pool.add(join_target(name, "m" + std::to_string(member)));
  }
  auto everyone = [&](int joins) {
    return [&pool, joins] {
      return std::all_of(pool.members().begin(), pool.members().end(),
                         [joins](const auto& m) { return m->joins == joins && m->peers == 2; });
    };
  };
  auto started = Clock::now();
  pool.start();
  ASSERT_TRUE(pool.run_until(everyone(1), 30s)) << "not every member joined with its peer";
  EXPECT_EQ(metric(port, "nimbra_relay_connections"), 2000);

  relay->stop(SIGKILL, 5s);
  relay.reset();
  // Members find the relay gone and start knocking while it is down.
  pool.run_for(300ms);
  relay = std::make_unique<RelayProcess>(flags, Launch{port});
  ASSERT_TRUE(pool.run_until(everyone(2), 30s)) << "not every member rejoined with its peer";
  EXPECT_EQ(metric(port, "nimbra_relay_connections"), 2000);
  EXPECT_EQ(metric(port, "nimbra_relay_rooms"), 1000);
  EXPECT_LT(Clock::now() - started, 45s);
}

// A member that never reads while another floods it is cut off once
// --max-queued-bytes wait for it; the relay's memory stays bounded and the
// sender carries on.
TEST(RelayStress, FloodedNonReaderIsCutOffAndMemoryStaysBounded) {
  RelayProcess relay({"--max-queued-bytes", "1048576", "--msg-rate", "1000000", "--msg-burst", "1000000"});
  auto reader = join(relay, RoomA, "reader");
  std::string reader_cid = str(read_json(*reader).at("cid"));
  auto sender = join(relay, RoomA, "sender");
  read_json(*sender);
  const long rss_before = relay.rss_kib();
  ASSERT_GT(rss_before, 0);

  const std::string env = text_to(reader_cid, 128 * 1024);
  for (int i = 0; i < 512 && !sender->last_error; ++i) sender->send(env);  // 64 MiB
  ASSERT_FALSE(sender->last_error) << sender->last_error.message();
  EXPECT_NE(relay.log_with("reason=slow reader").find("code=1006 reason=slow reader"), std::string::npos);

  // The sender was not harmed: it still gets answers.
  sender->send(R"({"type":"ping"})");
  bool pong = false;
  for (int i = 0; i < 4 && !pong; ++i) {
    Received r = sender->read();
    ASSERT_EQ(r.kind, Received::Text);
    pong = r.text == R"({"type":"pong"})";
  }
  EXPECT_TRUE(pong);
  const long rss_after = relay.rss_kib();
  // 64 MiB went through; what may stay is the cut-off backlog (1 MiB), a
  // few message buffers and allocator slack.
  EXPECT_LT(rss_after - rss_before, 16 * 1024) << "KiB before " << rss_before << ", after " << rss_after;
  // The reader finds its connection ended after what the kernel held.
  EXPECT_TRUE(reader->read_until_closed(10s).has_value());
}

// A member that stopped reading and is then closed (idle time-out, or
// taken over by its own device) has its close frame stuck behind writes
// that never finish; it is aborted within twice the handshake time, leaves
// its room and gives back its slot.
TEST(RelayStress, ClosedMemberThatStoppedReadingIsReaped) {
  RelayProcess relay({"--idle-timeout", "1500ms", "--ping-interval", "250ms", "--handshake-timeout", "400ms",
                      "--max-room-members", "2", "--max-queued-bytes", "67108864", "--msg-rate", "1000000",
                      "--msg-burst", "1000000", "--join-rate-per-addr", "1000"});
  auto stuck = join(relay, RoomA, "stuck");
  std::string stuck_cid = str(read_json(*stuck).at("cid"));
  auto sender = join(relay, RoomA, "sender");
  std::string sender_cid = str(read_json(*sender).at("cid"));
  // The sender is only sometimes reading; a ping now and then keeps the
  // relay from taking it for idle.
  auto keep_sender = [&] { sender->send(R"({"type":"ping"})"); };
  // Enough to fill the kernel's buffers both ways, so the relay holds a
  // backlog its write never gets rid of. Waits until the relay has taken
  // all of it in, so that what follows queues behind that backlog.
  long forwarded = 0;
  auto flood = [&](const std::string& cid) {
    const std::string env = text_to(cid, 128 * 1024);
    for (int i = 0; i < 64 && !sender->last_error; ++i) sender->send(env);
    ASSERT_FALSE(sender->last_error) << sender->last_error.message();
    forwarded += 64;
    ASSERT_EQ(await_metric(relay.port(), "nimbra_relay_envelopes_forwarded_total", forwarded, 3s, keep_sender),
              forwarded);
  };
  flood(stuck_cid);

  // Idle close at about 1.5 s, abort 0.8 s later.
  EXPECT_TRUE(await_presence(*sender, {sender_cid}, 6s)) << relay.log();
  EXPECT_EQ(await_metric(relay.port(), "nimbra_relay_connections", 1, 3s, keep_sender), 1);
  auto log = relay.log_with("reason=close timeout");
  EXPECT_NE(log.find("close cid=" + stuck_cid + " room=AAAAAAAA code=1001 reason=idle"), std::string::npos) << log;
  EXPECT_NE(log.find("close cid=" + stuck_cid + " room=AAAAAAAA code=1006 reason=close timeout"), std::string::npos);
  // The room of two has a free slot again.
  auto newcomer = join(relay, RoomA, "newcomer");
  auto joined = read_json(*newcomer);
  EXPECT_EQ(peer_cids(joined).size(), 2u);
  stuck.reset();

  // Taken over by its own device while it stopped reading: the old
  // connection goes as well, it does not linger beside the new one.
  std::string newcomer_cid = str(joined.at("cid"));
  flood(newcomer_cid);
  auto again = join(relay, RoomA, "newcomer");
  read_json(*again);
  EXPECT_EQ(await_metric(relay.port(), "nimbra_relay_connections", 2, 3s, keep_sender), 2);
  log = relay.log_with("close cid=" + newcomer_cid + " room=AAAAAAAA code=1006 reason=close timeout");
  EXPECT_NE(log.find("close cid=" + newcomer_cid + " room=AAAAAAAA code=4001 reason=tookover"), std::string::npos);
  EXPECT_NE(log.find("close cid=" + newcomer_cid + " room=AAAAAAAA code=1006 reason=close timeout"),
            std::string::npos)
      << log;
}

// Connections that never finish their request use up descriptors; one
// address gets only --max-handshakes-per-addr of them, so a join from
// elsewhere still gets in, and the relay does not log each failed accept.
TEST(RelayStress, UnfinishedHandshakesAreCappedPerAddress) {
  raise_fd_limit();
  RelayProcess relay({"--max-handshakes-per-addr", "8"}, Launch{0, 64});
  std::vector<std::unique_ptr<RawSocket>> idle;
  for (int i = 0; i < 100; ++i) {
    idle.push_back(std::make_unique<RawSocket>(relay.port(), "127.0.0.2"));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  // All but the capped few are closed straight away.
  int ended = 0;
  auto deadline = Clock::now() + 3s;
  for (auto& s : idle) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (s->read_until_end(std::max(left, 1ms)).ended) ++ended;
  }
  EXPECT_GE(ended, 100 - 8);
  EXPECT_LT(ended, 100);  // the handshake time (10 s) has not passed for the few it kept
  auto member = join(relay, RoomA, "member");
  EXPECT_EQ(str(read_json(*member).at("type")), "joined");

  // Many addresses together can still exhaust the relay's 64 descriptors;
  // its accept then fails every 100 ms, but the log says so once.
  std::vector<std::unique_ptr<RawSocket>> crowd;
  for (int a = 3; a < 15; ++a)
    for (int i = 0; i < 8; ++i) crowd.push_back(std::make_unique<RawSocket>(relay.port(), "127.0.0." + std::to_string(a)));
  auto log = relay.log_with("accept failed", 3s);
  ASSERT_NE(log.find("accept failed"), std::string::npos) << "descriptors were not exhausted";
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(count_of(relay.log(), "accept failed"), 1) << relay.log();
}

}  // namespace
}  // namespace nimbra::relay::testing
