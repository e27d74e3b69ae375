// relay-load: measures relays over loopback. The throughput phase pairs a
// sending and a receiving member in each of N rooms and pushes "text"
// envelopes with a bounded window per room, reporting forwarded envelopes
// per second, forward latency and the relays' CPU per envelope. The idle
// phase holds members that only answer pings and reports the relays'
// resident memory at each requested count and, over a window of several
// ping intervals, the CPU the relays spend on heartbeats.
//
// Only the relays' own /proc figures are reported, so the tool's work never
// counts; it works against any relay speaking the /ws protocol, started here
// (--relay-bin) or already running (--connect, --pid).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifndef IP_BIND_ADDRESS_NO_PORT
#define IP_BIND_ADDRESS_NO_PORT 24
#endif

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using net::awaitable;
using Clock = std::chrono::steady_clock;
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

namespace {

struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
};

struct Config {
  std::string relay_bin;
  std::vector<std::string> relay_args;
  int relays = 1;                  // relays to start with --relay-bin
  std::vector<Endpoint> endpoints;  // senders use the first, receivers the second
  std::vector<pid_t> pids;
  int rooms = 100;
  int window = 16;
  int burst = 1;  // envelopes a sender may put in one write
  double seconds = 5;
  std::vector<int> idle_counts = {1000, 10000};
  int idle_per_room = 10;
  double heartbeat_seconds = 0;
  int sources = 0;  // 0: as many 127.0.0.x source addresses as the counts need
  int concurrency = 256;
  std::size_t read_size = 65536;  // smaller splits frames, to test the reassembly
};

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// ---------------------------------------------------------------- limits

long read_long(const char* path, long fallback) {
  std::ifstream in(path);
  long v = 0;
  return (in >> v) ? v : fallback;
}

// Lifts the descriptor limit as far as the kernel allows: as root the hard
// limit goes up to fs.nr_open too. Relays started here inherit it.
rlim_t raise_fd_limit() {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  auto nr_open = static_cast<rlim_t>(read_long("/proc/sys/fs/nr_open", 0));
  if (nr_open > lim.rlim_max) {
    rlimit wanted{nr_open, nr_open};
    if (setrlimit(RLIMIT_NOFILE, &wanted) == 0) return nr_open;
  }
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  getrlimit(RLIMIT_NOFILE, &lim);
  return lim.rlim_cur;
}

int local_ports_per_address() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int lo = 32768, hi = 60999;
  in >> lo >> hi;
  return std::max(1, hi - lo + 1);
}

// ---------------------------------------------------------------- /proc

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// User plus system CPU of the whole process (all its threads). On a shared
// machine the forwarding rate mostly says how much CPU the relay was given;
// CPU per envelope says what forwarding costs.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
  unsigned long long utime = 0, stime = 0;
  fields >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long total_rss_kib(const Config& cfg) {
  long sum = 0;
  for (pid_t p : cfg.pids) {
    long r = rss_kib(p);
    if (r < 0) fail("relay " + std::to_string(p) + " is gone");
    sum += r;
  }
  return sum;
}

std::vector<double> cpu_each(const Config& cfg) {
  std::vector<double> each;
  for (pid_t p : cfg.pids) {
    double c = cpu_seconds(p);
    if (c < 0) fail("relay " + std::to_string(p) + " is gone");
    each.push_back(c);
  }
  return each;
}

// CPU used since `before` (from cpu_each), summed; with several processes
// each one's share is printed too, so a relay that does the work of two
// (or a Redis given with --pid) shows up.
double cpu_used_since(const Config& cfg, const std::vector<double>& before) {
  auto now = cpu_each(cfg);
  double sum = 0;
  std::string each;
  for (std::size_t k = 0; k < now.size(); ++k) {
    sum += now[k] - before[k];
    char part[64];
    std::snprintf(part, sizeof part, " %d=%.2fs", cfg.pids[k], now[k] - before[k]);
    each += part;
  }
  if (now.size() > 1) std::printf("cpu by process:%s\n", each.c_str());
  return sum;
}

// ---------------------------------------------------------------- relays

struct Started {
  pid_t pid = 0;
  std::string log_path;
};

// The relay gets `args` first (a script for an interpreter, --threads, ...),
// then a free loopback port and every limit lifted that would stop one
// address from opening this many members at this rate. Its first stderr line
// must be "listening on ADDR:PORT".
Started start_relay(const Config& cfg, int index, std::uint16_t& port) {
  Started s;
  s.log_path = "/tmp/relay-load-" + std::to_string(getpid()) + "-" + std::to_string(index) + ".log";
  int fd = open(s.log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fail("cannot write " + s.log_path);
  std::vector<std::string> args{cfg.relay_bin};
  args.insert(args.end(), cfg.relay_args.begin(), cfg.relay_args.end());
  for (const char* a : {"--listen", "127.0.0.1:0", "--join-rate-per-addr", "1000000000", "--join-rate-per-room",
                        "1000000000", "--msg-rate", "1000000000", "--msg-burst", "1000000000",
                        "--max-handshakes-per-addr", "1000000000"})
    args.emplace_back(a);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) fail("fork failed");
  if (pid == 0) {
    // Whatever ends this tool, its relays end with it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    dup2(fd, 1);
    dup2(fd, 2);
    signal(SIGPIPE, SIG_DFL);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(fd);
  s.pid = pid;
  auto deadline = Clock::now() + std::chrono::seconds(15);
  while (Clock::now() < deadline) {
    std::ifstream in(s.log_path);
    std::string first;
    if (std::getline(in, first) && in) {
      const std::string prefix = "listening on ";
      auto colon = first.rfind(':');
      if (first.rfind(prefix, 0) != 0 || colon == std::string::npos) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        fail("relay's first line is not \"listening on ADDR:PORT\": " + first);
      }
      port = static_cast<std::uint16_t>(std::stoi(first.substr(colon + 1)));
      return s;
    }
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      std::ifstream log(s.log_path);
      std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
      fail("relay exited before listening (status " + std::to_string(status) + "): " + text);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  fail("relay did not start within 15s");
}

// SIGTERM, then SIGKILL if the relay has not exited within the deadline.
int stop_relay(pid_t pid) {
  kill(pid, SIGTERM);
  auto deadline = Clock::now() + std::chrono::seconds(10);
  int status = 0;
  while (Clock::now() < deadline) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  std::fprintf(stderr, "relay-load: relay %d did not stop within 10s of SIGTERM; killed\n", pid);
  return -1;
}

// ---------------------------------------------------------------- throughput

std::string room_name(int i) {
  std::string r = "load" + std::to_string(i);
  r.resize(43, 'x');
  return r;
}

std::string field(std::string_view text, std::string_view key) {
  std::string pat = "\"" + std::string(key) + "\":\"";
  auto p = text.find(pat);
  if (p == std::string_view::npos) return {};
  p += pat.size();
  return std::string(text.substr(p, text.find('"', p) - p));
}

using Ws = websocket::stream<beast::tcp_stream>;

// Opens a member connection and returns the relay's "joined" message.
awaitable<std::string> open_member(Ws& ws, const Endpoint& ep, std::string room, std::string did) {
  auto [ec] = co_await beast::get_lowest_layer(ws).async_connect(
      tcp::endpoint(net::ip::make_address(ep.host), ep.port), use_tuple);
  if (ec) fail("connect to " + ep.host + ":" + std::to_string(ep.port) + ": " + ec.message());
  beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true));
  std::tie(ec) = co_await ws.async_handshake(ep.host, "/ws?room=" + room + "&did=" + did + "&label=load", use_tuple);
  if (ec) fail("handshake: " + ec.message());
  beast::flat_buffer buf;
  std::size_t n;
  std::tie(ec, n) = co_await ws.async_read(buf, use_tuple);
  if (ec) fail("joined: " + ec.message());
  std::string text = beast::buffers_to_string(buf.data());
  if (field(text, "type") != "joined" || field(text, "cid").empty()) fail("expected joined, got " + text);
  co_return text;
}

// Reads until a message names `cid`: with members on different relays the
// other member may show up only in a later "presence".
awaitable<void> await_peer(Ws& ws, std::string seen, const std::string& cid) {
  beast::flat_buffer buf;
  while (seen.find("\"" + cid + "\"") == std::string::npos) {
    buf.consume(buf.size());
    auto [ec, n] = co_await ws.async_read(buf, use_tuple);
    if (ec) fail("waiting for peer " + cid + ": " + ec.message());
    seen = beast::buffers_to_string(buf.data());
  }
}

struct Pair {
  explicit Pair(net::io_context& io) : sender(io), receiver(io), credit(io) {}
  Ws sender;
  Ws receiver;
  net::steady_timer credit;  // wakes the sender when the window opens
  int inflight = 0;
};

struct Stats {
  bool running = true;
  bool measuring = false;
  std::uint64_t sent = 0;
  std::uint64_t arrived = 0;   // every envelope back, measured or not
  std::uint64_t received = 0;  // those within the measured window
  int broken = 0;              // connections that ended while running
  std::vector<double> latencies_us;
};

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// One masked client text frame. The key is zero: the relay must unmask all
// the same, and the payload stays readable in a capture.
void append_frame(std::string& out, std::string_view payload) {
  if (payload.size() > 0xffff) fail("an envelope of " + std::to_string(payload.size()) + " bytes is beyond this writer");
  out += static_cast<char>(0x81);
  if (payload.size() < 126) {
    out += static_cast<char>(0x80 | payload.size());
  } else {
    out += static_cast<char>(0x80 | 126);
    out += static_cast<char>(payload.size() >> 8);
    out += static_cast<char>(payload.size() & 0xff);
  }
  out.append(4, '\0');
  out.append(payload);
}

// With --burst 1 every envelope is its own write, as from a person typing.
// With a larger burst a sender waits until its window has room for that
// many and writes them at once, as when many clients' frames reach a busy
// relay together, so the relay finds several envelopes for one member in a
// read and can answer them in one write. (Writing whatever room there is
// would not do: the receiver frees one slot per message, and the sender,
// woken at the first, would write one envelope at a time again.)
awaitable<void> run_sender(Pair& p, std::string to, const Config& cfg, Stats& st) {
  std::string prefix = R"({"type":"text","to":")" + to + R"(","n":0,"blob":")";
  auto& socket = beast::get_lowest_layer(p.sender).socket();
  const int at_once = std::min(cfg.burst, cfg.window);
  std::string batch;
  while (st.running) {
    int room = cfg.window - p.inflight;
    if (room < at_once) {
      p.credit.expires_at(Clock::time_point::max());
      co_await p.credit.async_wait(use_tuple);
      continue;
    }
    batch.clear();
    for (int k = 0; k < at_once; ++k) append_frame(batch, prefix + std::to_string(now_ns()) + "\"}");
    p.inflight += at_once;
    st.sent += static_cast<std::uint64_t>(at_once);
    auto [ec, n] = co_await net::async_write(socket, net::buffer(batch), use_tuple);
    if (ec) {
      if (st.running) ++st.broken;
      co_return;
    }
  }
}

awaitable<void> run_receiver(Pair& p, Stats& st) {
  beast::flat_buffer buf;
  for (;;) {
    auto [ec, n] = co_await p.receiver.async_read(buf, use_tuple);
    if (ec) {
      if (st.running) ++st.broken;
      co_return;
    }
    std::string_view text(static_cast<const char*>(buf.cdata().data()), buf.size());
    auto b = text.find("\"blob\":\"");
    if (b != std::string_view::npos) {
      b += 8;
      std::int64_t sent = std::stoll(std::string(text.substr(b, text.find('"', b) - b)));
      ++st.arrived;
      if (st.measuring) {
        ++st.received;
        st.latencies_us.push_back(static_cast<double>(now_ns() - sent) / 1000.0);
      }
      --p.inflight;
      p.credit.cancel();
    }
    buf.consume(buf.size());
  }
}

awaitable<void> sleep_for(net::io_context& io, double seconds) {
  net::steady_timer t(io);
  t.expires_after(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
  co_await t.async_wait(use_tuple);
}

// Returns false when envelopes went missing or a connection broke.
awaitable<bool> throughput(net::io_context& io, const Config& cfg, std::string& stage) {
  const Endpoint& tx_ep = cfg.endpoints.front();
  const Endpoint& rx_ep = cfg.endpoints[1 % cfg.endpoints.size()];
  std::vector<std::unique_ptr<Pair>> pairs;
  std::vector<std::string> receiver_cids;
  for (int i = 0; i < cfg.rooms; ++i) {
    auto p = std::make_unique<Pair>(io);
    stage = "joining the receiver of room " + std::to_string(i);
    std::string rx_joined = co_await open_member(p->receiver, rx_ep, room_name(i), "rx" + std::to_string(i));
    std::string rx_cid = field(rx_joined, "cid");
    stage = "joining the sender of room " + std::to_string(i);
    std::string tx_joined = co_await open_member(p->sender, tx_ep, room_name(i), "tx" + std::to_string(i));
    stage = "waiting for room " + std::to_string(i) + "'s sender and receiver to see each other";
    co_await await_peer(p->sender, tx_joined, rx_cid);
    co_await await_peer(p->receiver, {}, field(tx_joined, "cid"));
    receiver_cids.push_back(rx_cid);
    pairs.push_back(std::move(p));
  }
  stage = "forwarding";
  Stats st;
  for (int i = 0; i < cfg.rooms; ++i) {
    net::co_spawn(io, run_receiver(*pairs[i], st), net::detached);
    net::co_spawn(io, run_sender(*pairs[i], receiver_cids[i], cfg, st), net::detached);
  }
  // From here the spawned loops hold references to `pairs` and `st`: an
  // error must not unwind past the clean-up below.
  std::exception_ptr failure;
  bool ok = true;
  try {
    co_await sleep_for(io, 1.0);  // warm-up
    st.measuring = true;
    auto start = Clock::now();
    auto cpu_start = cpu_each(cfg);
    double own_start = cpu_seconds(getpid());
    co_await sleep_for(io, cfg.seconds);
    double elapsed = seconds_since(start);
    double cpu = cpu_used_since(cfg, cpu_start);
    double own = cpu_seconds(getpid()) - own_start;
    long rss = total_rss_kib(cfg);
    st.measuring = false;
    st.running = false;
    for (auto& p : pairs) p->credit.cancel();
    // What is still in flight must arrive; a relay that drops envelopes
    // would otherwise look fast.
    stage = "waiting for envelopes in flight";
    for (auto drain = Clock::now(); st.arrived < st.sent && seconds_since(drain) < 5;) co_await sleep_for(io, 0.01);
    auto lat = st.latencies_us;
    std::sort(lat.begin(), lat.end());
    auto pct = [&](double q) { return lat.empty() ? 0.0 : lat[static_cast<std::size_t>(q * (lat.size() - 1))]; };
    std::printf("throughput: rooms=%d window=%d burst=%d seconds=%.1f envelopes=%llu rate=%.0f/s p50=%.0fus p99=%.0fus\n",
                cfg.rooms, cfg.window, cfg.burst, elapsed, static_cast<unsigned long long>(st.received), st.received / elapsed,
                pct(0.50), pct(0.99));
    std::printf("relay cpu: %.2fs over %.1fs (%.0f%% of one core), %.2fus per envelope\n", cpu, elapsed,
                100.0 * cpu / elapsed, st.received ? 1e6 * cpu / static_cast<double>(st.received) : 0.0);
    std::printf("relay rss during throughput: %ld KiB\n", rss);
    // Near 100% here, the rate says more about this tool than the relay.
    std::printf("relay-load's own cpu: %.2fs (%.0f%% of one core)\n", own, 100.0 * own / elapsed);
    std::fflush(stdout);
    if (st.received == 0) {
      std::fprintf(stderr, "relay-load: no envelope was forwarded\n");
      ok = false;
    }
    if (st.arrived < st.sent) {
      std::fprintf(stderr, "relay-load: %llu of %llu envelopes never arrived\n",
                   static_cast<unsigned long long>(st.sent - st.arrived), static_cast<unsigned long long>(st.sent));
      ok = false;
    }
    if (st.broken) {
      std::fprintf(stderr, "relay-load: %d connections ended during the run\n", st.broken);
      ok = false;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  st.running = false;
  for (auto& p : pairs) {
    beast::error_code ec;
    beast::get_lowest_layer(p->sender).socket().close(ec);
    beast::get_lowest_layer(p->receiver).socket().close(ec);
    p->credit.cancel();
  }
  co_await sleep_for(io, 0.5);  // the loops see their sockets closed and end
  if (failure) std::rethrow_exception(failure);
  co_return ok;
}

// A relay may listen before it can take members (one on Redis answers 503
// until it has its connection), so each one has to let a member in once
// before anything is measured.
void await_ready(const Config& cfg) {
  for (std::size_t k = 0; k < cfg.endpoints.size(); ++k) {
    const Endpoint& ep = cfg.endpoints[k];
    auto deadline = Clock::now() + std::chrono::seconds(15);
    std::string last;
    for (bool in = false; !in;) {
      if (Clock::now() > deadline) fail(ep.host + ":" + std::to_string(ep.port) + " took no member within 15s: " + last);
      net::io_context io(1);
      Ws ws(io);
      net::co_spawn(io, open_member(ws, ep, room_name(900000 + static_cast<int>(k)), "probe"),
                    [&](std::exception_ptr e, std::string) {
                      if (!e) {
                        in = true;
                        return;
                      }
                      try {
                        std::rethrow_exception(e);
                      } catch (const std::exception& ex) {
                        last = ex.what();
                      }
                    });
      io.run_for(std::chrono::seconds(5));
      beast::error_code ec;
      beast::get_lowest_layer(ws).socket().close(ec);
      if (!in) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
}

bool run_throughput(const Config& cfg) {
  net::io_context io(1);
  std::string stage;
  std::optional<bool> result;
  std::string error;
  net::co_spawn(io, throughput(io, cfg, stage), [&](std::exception_ptr e, bool ok) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        error = ex.what();
      }
    }
    result = !e && ok;
  });
  double limit = 60 + 0.05 * cfg.rooms + cfg.seconds + 15;
  io.run_for(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit)));
  if (!result) fail("throughput phase did not finish within " + std::to_string(static_cast<int>(limit)) + "s (" +
                    stage + ")");
  if (!error.empty()) fail(error + " (" + stage + ")");
  return *result;
}

// ---------------------------------------------------------------- idle members
//
// An idle member needs nothing but its socket and an answer to each ping,
// so members here are raw sockets on one epoll loop that do the upgrade
// themselves, skip whatever the relay sends and answer ping frames with
// masked pongs: a few dozen bytes each, not a WebSocket stream apiece.

class IdleMembers {
 public:
  IdleMembers(const Config& cfg, int max_count) : cfg_(cfg) {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    if (ep_ < 0) fail("epoll_create1 failed");
    bool loopback = true;
    for (auto& e : cfg.endpoints) loopback = loopback && e.host.rfind("127.", 0) == 0;
    int per_address = local_ports_per_address() * 9 / 10;  // ports in TIME_WAIT or used by others
    int sources = cfg.sources ? cfg.sources : (max_count + per_address - 1) / per_address;
    if (!loopback) sources = 0;  // the kernel picks the source address
    for (int k = 0; k < std::min(sources, 253); ++k) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(0x7f000001u + static_cast<std::uint32_t>(k));
      sources_.push_back(a);
    }
    if (sources > 253) fail("more than 253 source addresses needed");
    for (auto& e : cfg.endpoints) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(e.port);
      if (inet_pton(AF_INET, e.host.c_str(), &a.sin_addr) != 1) fail("idle members need an IPv4 address: " + e.host);
      targets_.push_back(a);
    }
    members_.reserve(static_cast<std::size_t>(max_count));
  }
  IdleMembers(const IdleMembers&) = delete;
  IdleMembers& operator=(const IdleMembers&) = delete;

  // Ends every connection with a reset, so no port is left in TIME_WAIT for
  // the next run from the same addresses.
  ~IdleMembers() {
    linger off{1, 0};
    for (auto& m : members_)
      if (m.fd >= 0) {
        setsockopt(m.fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
        close(m.fd);
      }
    close(ep_);
  }

  std::size_t sources() const { return sources_.size(); }
  int joined() const { return joined_; }
  long pongs() const { return pongs_; }

  // Opens members until `target` are joined, a bounded number in handshake
  // at a time so no listen backlog overflows.
  void open_until(int target, double limit_seconds) {
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(limit_seconds));
    while (joined_ < target) {
      while (pending_ < cfg_.concurrency && static_cast<int>(members_.size()) < target) start_member();
      if (Clock::now() > deadline)
        fail("only " + std::to_string(joined_) + " of " + std::to_string(target) + " idle members joined within " +
             std::to_string(static_cast<int>(limit_seconds)) + "s");
      poll_once(50);
      check_no_losses();
    }
  }

  // Keeps answering pings for `seconds`.
  void hold(double seconds) {
    auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < until) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      poll_once(static_cast<int>(std::clamp<long long>(left, 1, 100)));
    }
    check_no_losses();
  }

 private:
  enum class State : std::uint8_t { Connecting, Upgrading, Open, Closed };
  struct Member {
    int fd = -1;
    State state = State::Connecting;
    bool joined = false;
    std::uint64_t skip = 0;  // payload bytes of a data frame still to discard
    std::string carry;       // an unfinished response head or frame header
  };

  void start_member() {
    int i = static_cast<int>(members_.size());
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) fail(std::string("socket: ") + std::strerror(errno) + " after " + std::to_string(i) + " members");
    if (!sources_.empty()) {
      int one = 1;
      // The port is then chosen at connect, per destination, so each source
      // address offers the whole local port range.
      setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
      const sockaddr_in& src = sources_[static_cast<std::size_t>(i) % sources_.size()];
      if (bind(fd, reinterpret_cast<const sockaddr*>(&src), sizeof src) != 0)
        fail(std::string("bind: ") + std::strerror(errno));
    }
    const sockaddr_in& dst = targets_[static_cast<std::size_t>(i) % targets_.size()];
    if (connect(fd, reinterpret_cast<const sockaddr*>(&dst), sizeof dst) != 0 && errno != EINPROGRESS) {
      int err = errno;
      close(fd);
      fail(std::string("connect: ") + std::strerror(err) + " after " + std::to_string(i) +
           " members (EADDRNOTAVAIL: local ports used up; try more --sources)");
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT;
    ev.data.u64 = static_cast<std::uint64_t>(i);
    epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
    members_.push_back(Member{fd, State::Connecting, false, 0, {}});
    ++pending_;
  }

  std::string request(std::size_t i) const {
    const Endpoint& e = cfg_.endpoints[i % cfg_.endpoints.size()];
    // The key is the sample one: any base64 of 16 bytes will do here.
    return "GET /ws?room=" + room_name(100000 + static_cast<int>(i) / cfg_.idle_per_room) + "&did=idle" +
           std::to_string(i) + "&label=idle HTTP/1.1\r\nHost: " + e.host + ":" + std::to_string(e.port) +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Sec-WebSocket-Version: 13\r\n\r\n";
  }

  void poll_once(int timeout_ms) {
    epoll_event events[512];
    int n = epoll_wait(ep_, events, 512, timeout_ms);
    for (int k = 0; k < n; ++k) {
      auto i = static_cast<std::size_t>(events[k].data.u64);
      Member& m = members_[i];
      if (m.state == State::Closed) continue;
      if (m.state == State::Connecting) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(m.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err) {
          lose(m, std::string("connect: ") + std::strerror(err));
          continue;
        }
        if (!(events[k].events & EPOLLOUT)) continue;
        std::string req = request(i);
        if (write(m.fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
          lose(m, "could not send the upgrade request");
          continue;
        }
        m.state = State::Upgrading;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = i;
        epoll_ctl(ep_, EPOLL_CTL_MOD, m.fd, &ev);
        continue;
      }
      ssize_t got = read(m.fd, buf_, std::min(sizeof buf_, cfg_.read_size));
      if (got == 0) {
        lose(m, "connection closed by the relay");
      } else if (got < 0) {
        if (errno != EAGAIN && errno != EINTR) lose(m, std::string("read: ") + std::strerror(errno));
      } else {
        take(m, std::string_view(buf_, static_cast<std::size_t>(got)));
      }
    }
  }

  void take(Member& m, std::string_view data) {
    std::string joined_data;
    if (!m.carry.empty()) {
      joined_data = std::move(m.carry);
      joined_data.append(data);
      m.carry.clear();
      data = joined_data;
    }
    if (m.state == State::Upgrading) {
      auto end = data.find("\r\n\r\n");
      if (end == std::string_view::npos) {
        if (data.size() > 8192) return lose(m, "response head too long");
        m.carry.assign(data);
        return;
      }
      if (data.rfind("HTTP/1.1 101", 0) != 0) return lose(m, "refused: " + std::string(data.substr(0, data.find('\r'))));
      m.state = State::Open;
      data.remove_prefix(end + 4);
    }
    while (!data.empty()) {
      if (m.skip) {
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(m.skip, data.size()));
        m.skip -= n;
        data.remove_prefix(n);
        continue;
      }
      auto b = reinterpret_cast<const unsigned char*>(data.data());
      if (data.size() < 2) break;
      unsigned opcode = b[0] & 0x0f;
      std::uint64_t len = b[1] & 0x7f;
      // A server never masks, sets no reserved bit or opcode, and sends
      // control frames whole and short; anything else means this reader
      // lost its place in the stream (or the relay broke the framing).
      bool control = opcode >= 8;
      if ((b[0] & 0x70) || (b[1] & 0x80) || (opcode > 2 && opcode != 8 && opcode != 9 && opcode != 10) ||
          (control && (!(b[0] & 0x80) || len > 125)))
        return lose(m, "malformed frame from the relay");
      std::size_t head = 2;
      if (len == 126) head = 4;
      if (len == 127) head = 10;
      if (data.size() < head) break;
      if (len == 126) len = (std::uint64_t{b[2]} << 8) | b[3];
      if (len == 127) {
        len = 0;
        for (int k = 2; k < 10; ++k) len = (len << 8) | b[k];
      }
      if (control) {  // handled once whole
        if (data.size() < head + len) break;
        std::string_view payload = data.substr(head, static_cast<std::size_t>(len));
        if (opcode == 0x9) {
          if (!pong(m, payload)) return;
        } else if (opcode == 0x8) {
          unsigned code = payload.size() >= 2 ? (static_cast<unsigned char>(payload[0]) << 8) |
                                                    static_cast<unsigned char>(payload[1])
                                              : 1005;
          return lose(m, "closed by the relay with " + std::to_string(code));
        }
        data.remove_prefix(head + static_cast<std::size_t>(len));
        continue;
      }
      if (!m.joined && opcode == 0x1) {  // the relay's first message is "joined"
        m.joined = true;
        ++joined_;
        --pending_;
      }
      data.remove_prefix(head);
      m.skip = len;
    }
    m.carry.assign(data);
  }

  bool pong(Member& m, std::string_view payload) {
    // Clients must mask; a zero key leaves the payload as it is.
    char frame[2 + 4 + 125];
    frame[0] = static_cast<char>(0x8A);
    frame[1] = static_cast<char>(0x80 | payload.size());
    std::memset(frame + 2, 0, 4);
    std::memcpy(frame + 6, payload.data(), payload.size());
    auto size = 6 + payload.size();
    if (write(m.fd, frame, size) != static_cast<ssize_t>(size)) {
      lose(m, "could not send a pong");
      return false;
    }
    ++pongs_;
    return true;
  }

  void lose(Member& m, const std::string& why) {
    if (m.state == State::Closed) return;
    if (!m.joined) --pending_;
    if (m.joined) --joined_;
    m.state = State::Closed;
    epoll_ctl(ep_, EPOLL_CTL_DEL, m.fd, nullptr);
    close(m.fd);
    m.fd = -1;
    ++lost_;
    ++reasons_[why];
  }

  // A member that leaves would make every figure per member wrong, and
  // would mean pings went unanswered.
  void check_no_losses() {
    if (!lost_) return;
    std::string what;
    for (auto& [why, n] : reasons_) what += (what.empty() ? "" : "; ") + std::to_string(n) + "x " + why;
    fail(std::to_string(lost_) + " idle members lost: " + what);
  }

  const Config& cfg_;
  int ep_ = -1;
  std::vector<sockaddr_in> sources_;
  std::vector<sockaddr_in> targets_;
  std::vector<Member> members_;
  int pending_ = 0;
  int joined_ = 0;
  long pongs_ = 0;
  int lost_ = 0;
  std::map<std::string, int> reasons_;
  char buf_[65536];
};

// Returns false when a count does not fit in the descriptor limit; the
// counts below it are measured all the same.
bool idle_phase(const Config& cfg, rlim_t files) {
  int most = *std::max_element(cfg.idle_counts.begin(), cfg.idle_counts.end());
  IdleMembers members(cfg, most);
  long empty = total_rss_kib(cfg);
  std::printf("relay rss with 0 members: %ld KiB (idle members from %zu source addresses)\n", empty,
              std::max<std::size_t>(members.sources(), 1));
  std::fflush(stdout);
  for (int target : cfg.idle_counts) {
    // Each member is a descriptor here and one in the relay, which inherits
    // this limit when started here.
    if (static_cast<rlim_t>(target) + 64 > files) {
      std::printf("idle members=%d not measured: the descriptor limit is %llu (raising the hard limit needs "
                  "CAP_SYS_RESOURCE)\n",
                  target, static_cast<unsigned long long>(files));
      std::fflush(stdout);
      return false;
    }
    auto start = Clock::now();
    int fresh = std::max(0, target - members.joined());
    members.open_until(target, 60 + fresh / 1000.0);
    double took = seconds_since(start);
    members.hold(1.0);  // let the relay finish its bookkeeping
    long rss = total_rss_kib(cfg);
    std::printf("idle members=%d relay rss=%ld KiB (%.1f MiB) %.2f KB per member above empty, opened in %.1fs\n",
                members.joined(), rss, rss / 1024.0,
                members.joined() ? (rss - empty) * 1024.0 / 1000.0 / members.joined() : 0.0, took);
    std::fflush(stdout);
    if (cfg.heartbeat_seconds > 0) {
      long pongs = members.pongs();
      auto cpu_start = cpu_each(cfg);
      auto t = Clock::now();
      members.hold(cfg.heartbeat_seconds);
      double window = seconds_since(t);
      double cpu = cpu_used_since(cfg, cpu_start);
      double pct = 100.0 * cpu / window;
      std::printf("heartbeat: members=%d window=%.1fs relay cpu=%.2fs (%.3f%% of one core, %.3f%% per 10k members) "
                  "pings answered=%ld\n",
                  members.joined(), window, cpu, pct, pct * 10000.0 / members.joined(), members.pongs() - pongs);
      std::fflush(stdout);
    }
  }
  return true;
}

// ---------------------------------------------------------------- main

const char* Usage =
    "usage: relay-load (--relay-bin PATH [--relay-arg ARG]... [--relays N]\n"
    "                   | --connect HOST:PORT[,HOST:PORT...] [--pid PID[,PID...]])\n"
    "                  [--rooms N] [--window N] [--burst N] [--seconds S]\n"
    "                  [--idle N,N,...] [--idle-per-room N] [--heartbeat-seconds S]\n"
    "                  [--sources N] [--concurrency N]\n"
    "--relay-bin starts N relays (default 1) on loopback ports with their rate\n"
    "limits lifted, passing each --relay-arg before its own flags, and stops them\n"
    "afterwards. --connect measures relays already running; --pid names their\n"
    "processes for the CPU and memory figures (summed over all of them; with\n"
    "--relay-bin, further processes to count, such as a Redis).\n"
    "Senders join through the first relay, receivers through the second (if\n"
    "given); idle members go round robin over all of them.\n"
    "--rooms 0 skips the throughput run, --idle 0 the idle members.\n"
    "--burst N makes a sender wait until its window has room for N envelopes\n"
    "and write them at once; the default 1 writes each envelope by itself.\n"
    "--heartbeat-seconds S measures the relays' CPU over S seconds at each\n"
    "idle count (take several ping intervals).\n"
    "Idle members come from as many 127.0.0.x addresses as the local port range\n"
    "needs (or --sources N), at most --concurrency (256) in handshake at once.\n"
    "--read-size N reads idle members' sockets N bytes at a time (default 65536),\n"
    "so that frames arrive in pieces: a test of the tool itself.\n";

std::vector<std::string> split(const std::string& v) {
  std::vector<std::string> out;
  std::stringstream ss(v);
  for (std::string part; std::getline(ss, part, ',');)
    if (!part.empty()) out.push_back(part);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Config cfg;
  try {
    for (int i = 1; i < argc; ++i) {
      std::string a = argv[i];
      auto next = [&]() -> std::string {
        if (i + 1 >= argc) fail(a + " needs a value");
        return argv[++i];
      };
      if (a == "--relay-bin") cfg.relay_bin = next();
      else if (a == "--relay-arg") cfg.relay_args.push_back(next());
      else if (a == "--relays") cfg.relays = std::stoi(next());
      else if (a == "--connect") {
        for (auto& hp : split(next())) {
          auto colon = hp.rfind(':');
          if (colon == std::string::npos) fail("--connect wants HOST:PORT, got " + hp);
          cfg.endpoints.push_back({hp.substr(0, colon), static_cast<std::uint16_t>(std::stoi(hp.substr(colon + 1)))});
        }
      } else if (a == "--pid") {
        for (auto& p : split(next())) cfg.pids.push_back(std::stoi(p));
      } else if (a == "--rooms") cfg.rooms = std::stoi(next());
      else if (a == "--window") cfg.window = std::stoi(next());
      else if (a == "--burst") cfg.burst = std::stoi(next());
      else if (a == "--seconds") cfg.seconds = std::stod(next());
      else if (a == "--idle") {
        cfg.idle_counts.clear();
        for (auto& n : split(next()))
          if (std::stoi(n) > 0) cfg.idle_counts.push_back(std::stoi(n));
      } else if (a == "--idle-per-room") cfg.idle_per_room = std::stoi(next());
      else if (a == "--heartbeat-seconds") cfg.heartbeat_seconds = std::stod(next());
      else if (a == "--sources") cfg.sources = std::stoi(next());
      else if (a == "--concurrency") cfg.concurrency = std::stoi(next());
      else if (a == "--read-size") cfg.read_size = std::stoul(next());
      else if (a == "--help") {
        std::fputs(Usage, stdout);
        return 0;
      } else {
        fail("unknown argument " + a);
      }
    }
    if (cfg.relay_bin.empty() == cfg.endpoints.empty()) fail("give either --relay-bin or --connect");
    if (cfg.relays < 1 || cfg.window < 1 || cfg.burst < 1 || cfg.idle_per_room < 1 || cfg.concurrency < 1 || cfg.rooms < 0 ||
        cfg.read_size < 1)
      fail("counts must be positive");
    if (!std::is_sorted(cfg.idle_counts.begin(), cfg.idle_counts.end())) fail("--idle counts must be ascending");
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "relay-load: %s\n%s", ex.what(), Usage);
    return 2;
  }

  std::signal(SIGPIPE, SIG_IGN);
  int status = 0;
  std::vector<Started> started;
  try {
    rlim_t files = raise_fd_limit();
    for (int k = 0; k < (cfg.relay_bin.empty() ? 0 : cfg.relays); ++k) {
      std::uint16_t port = 0;
      started.push_back(start_relay(cfg, k, port));
      cfg.endpoints.push_back({"127.0.0.1", port});
      cfg.pids.push_back(started.back().pid);
    }
    if (cfg.pids.empty()) std::printf("no --pid given: relay cpu and memory figures read as 0\n");
    await_ready(cfg);
    if (cfg.rooms > 0 && !run_throughput(cfg)) status = 1;
    if (!cfg.idle_counts.empty() && !idle_phase(cfg, files)) status = 1;
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "relay-load: %s\n", ex.what());
    status = 1;
  }
  for (auto& s : started) {
    int code = stop_relay(s.pid);
    std::printf("relay exit status %d\n", code);
    if (code != 0) status = 1;
    if (status == 0)
      unlink(s.log_path.c_str());
    else
      std::fprintf(stderr, "relay-load: relay log kept in %s\n", s.log_path.c_str());
  }
  return status;
}
