// relay-load: measures a running relay over loopback. Phase one pairs a
// sending and a receiving member in each of N rooms and pushes "text"
// envelopes with a bounded window per room, reporting forwarded envelopes
// per second and forward latency. Phase two opens idle members and reports
// the relay's resident memory at each requested count.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using net::awaitable;
using Clock = std::chrono::steady_clock;
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

namespace {

struct Config {
  std::string relay_bin;
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  pid_t relay_pid = 0;
  int rooms = 100;
  int window = 16;
  double seconds = 5;
  std::vector<int> idle_counts = {1000, 10000};
};

void raise_fd_limit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// User plus system CPU the process has used. On a shared machine the
// forwarding rate mostly says how much CPU the relay was given; CPU per
// envelope says what forwarding costs.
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

std::string room_name(int i) {
  std::string r = "load" + std::to_string(i);
  r.resize(43, 'x');
  return r;
}

using Ws = websocket::stream<beast::tcp_stream>;

// Opens a member connection and returns its cid from "joined".
awaitable<std::string> open_member(Ws& ws, const Config& cfg, std::string room, std::string did) {
  auto [ec] = co_await beast::get_lowest_layer(ws).async_connect(
      tcp::endpoint(net::ip::make_address(cfg.host), cfg.port), use_tuple);
  if (ec) throw std::runtime_error("connect: " + ec.message());
  beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true));
  std::tie(ec) = co_await ws.async_handshake(cfg.host, "/ws?room=" + room + "&did=" + did + "&label=load", use_tuple);
  if (ec) throw std::runtime_error("handshake: " + ec.message());
  beast::flat_buffer buf;
  std::size_t n;
  std::tie(ec, n) = co_await ws.async_read(buf, use_tuple);
  if (ec) throw std::runtime_error("joined: " + ec.message());
  std::string text = beast::buffers_to_string(buf.data());
  auto p = text.find("\"cid\":\"");
  if (p == std::string::npos) throw std::runtime_error("no cid in " + text);
  p += 7;
  co_return text.substr(p, text.find('"', p) - p);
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
  std::uint64_t received = 0;
  std::vector<double> latencies_us;
};

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

awaitable<void> run_sender(Pair& p, std::string to, int window, Stats& st) {
  std::string prefix = R"({"type":"text","to":")" + to + R"(","n":0,"blob":")";
  p.sender.text(true);
  while (st.running) {
    if (p.inflight >= window) {
      p.credit.expires_at(Clock::time_point::max());
      co_await p.credit.async_wait(use_tuple);
      continue;
    }
    std::string msg = prefix + std::to_string(now_ns()) + "\"}";
    ++p.inflight;
    auto [ec, n] = co_await p.sender.async_write(net::buffer(msg), use_tuple);
    if (ec) co_return;
  }
}

awaitable<void> run_receiver(Pair& p, Stats& st) {
  beast::flat_buffer buf;
  for (;;) {
    auto [ec, n] = co_await p.receiver.async_read(buf, use_tuple);
    if (ec) co_return;
    std::string_view text(static_cast<const char*>(buf.cdata().data()), buf.size());
    auto b = text.find("\"blob\":\"");
    if (b != std::string_view::npos) {
      b += 8;
      std::int64_t sent = std::stoll(std::string(text.substr(b, text.find('"', b) - b)));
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

awaitable<void> throughput(net::io_context& io, const Config& cfg) {
  std::vector<std::unique_ptr<Pair>> pairs;
  std::vector<std::string> receiver_cids;
  for (int i = 0; i < cfg.rooms; ++i) {
    auto p = std::make_unique<Pair>(io);
    receiver_cids.push_back(co_await open_member(p->receiver, cfg, room_name(i), "rx" + std::to_string(i)));
    co_await open_member(p->sender, cfg, room_name(i), "tx" + std::to_string(i));
    // The receiver's presence for the sender is the only other message it
    // gets; drop it before measuring.
    beast::flat_buffer b;
    co_await p->receiver.async_read(b, use_tuple);
    pairs.push_back(std::move(p));
  }
  Stats st;
  for (int i = 0; i < cfg.rooms; ++i) {
    net::co_spawn(io, run_receiver(*pairs[i], st), net::detached);
    net::co_spawn(io, run_sender(*pairs[i], receiver_cids[i], cfg.window, st), net::detached);
  }
  net::steady_timer t(io);
  t.expires_after(std::chrono::seconds(1));  // warm-up
  co_await t.async_wait(use_tuple);
  st.measuring = true;
  auto start = Clock::now();
  double cpu_start = cfg.relay_pid ? cpu_seconds(cfg.relay_pid) : -1;
  t.expires_after(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(cfg.seconds)));
  co_await t.async_wait(use_tuple);
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  st.measuring = false;
  st.running = false;
  auto lat = st.latencies_us;
  std::sort(lat.begin(), lat.end());
  auto pct = [&](double q) { return lat.empty() ? 0.0 : lat[static_cast<std::size_t>(q * (lat.size() - 1))]; };
  std::printf("throughput: rooms=%d window=%d seconds=%.1f envelopes=%llu rate=%.0f/s p50=%.0fus p99=%.0fus\n",
              cfg.rooms, cfg.window, elapsed, static_cast<unsigned long long>(st.received), st.received / elapsed,
              pct(0.50), pct(0.99));
  if (cfg.relay_pid) {
    double cpu = cpu_seconds(cfg.relay_pid) - cpu_start;
    std::printf("relay cpu: %.2fs over %.1fs (%.0f%% of one core), %.1fus per envelope\n", cpu, elapsed,
                100.0 * cpu / elapsed, st.received ? 1e6 * cpu / static_cast<double>(st.received) : 0.0);
    std::printf("relay rss during throughput: %ld KiB\n", rss_kib(cfg.relay_pid));
  }
  std::fflush(stdout);
  for (auto& p : pairs) {
    beast::error_code ec;
    beast::get_lowest_layer(p->sender).socket().close(ec);
    beast::get_lowest_layer(p->receiver).socket().close(ec);
    p->credit.cancel();
  }
  t.expires_after(std::chrono::milliseconds(500));
  co_await t.async_wait(use_tuple);
}

// Keeps an idle member alive: reading is what answers the relay's pings.
awaitable<void> idle_reader(std::shared_ptr<Ws> ws) {
  beast::flat_buffer buf;
  for (;;) {
    auto [ec, n] = co_await ws->async_read(buf, use_tuple);
    if (ec) co_return;
    buf.consume(buf.size());
  }
}

awaitable<void> idle_phase(net::io_context& io, const Config& cfg) {
  std::vector<std::shared_ptr<Ws>> conns;
  long before = cfg.relay_pid ? rss_kib(cfg.relay_pid) : -1;
  std::printf("relay rss with 0 members: %ld KiB\n", before);
  for (int target : cfg.idle_counts) {
    auto start = Clock::now();
    // Opened a batch at a time so the listen backlog is never overrun.
    while (static_cast<int>(conns.size()) < target) {
      int batch = std::min(200, target - static_cast<int>(conns.size()));
      std::vector<std::shared_ptr<Ws>> fresh;
      for (int k = 0; k < batch; ++k) fresh.push_back(std::make_shared<Ws>(io));
      int opened = 0;
      std::exception_ptr failure;
      for (int k = 0; k < batch; ++k) {
        int i = static_cast<int>(conns.size()) + k;
        net::co_spawn(io, open_member(*fresh[k], cfg, room_name(100000 + i / 10), "idle" + std::to_string(i)),
                      [&](std::exception_ptr e, std::string) {
                        if (e) failure = e;
                        ++opened;
                      });
      }
      net::steady_timer wait(io);
      while (opened < batch) {
        wait.expires_after(std::chrono::milliseconds(2));
        co_await wait.async_wait(use_tuple);
      }
      if (failure) std::rethrow_exception(failure);
      for (auto& w : fresh) {
        net::co_spawn(io, idle_reader(w), net::detached);
        conns.push_back(std::move(w));
      }
    }
    net::steady_timer settle(io);
    settle.expires_after(std::chrono::seconds(1));
    co_await settle.async_wait(use_tuple);
    double took = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("idle members=%zu relay rss=%ld KiB (%.1f MiB) opened in %.1fs\n", conns.size(),
                cfg.relay_pid ? rss_kib(cfg.relay_pid) : -1L,
                cfg.relay_pid ? rss_kib(cfg.relay_pid) / 1024.0 : -1.0, took);
    std::fflush(stdout);
  }
  for (auto& w : conns) {
    beast::error_code ec;
    beast::get_lowest_layer(*w).socket().close(ec);
  }
}

pid_t start_relay(const std::string& bin, std::uint16_t& port, const std::string& log_path) {
  int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot write " + log_path);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fd, 2);
    execl(bin.c_str(), bin.c_str(), "--listen", "127.0.0.1:0", "--join-rate-per-addr", "1000000000",
          "--join-rate-per-room", "1000000000", "--msg-rate", "1000000000", "--msg-burst", "1000000000",
          "--max-handshakes-per-addr", "1000000000", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fd);
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(log_path);
    std::string first;
    if (std::getline(in, first) && in) {
      port = static_cast<std::uint16_t>(std::stoi(first.substr(first.rfind(':') + 1)));
      return pid;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  throw std::runtime_error("relay did not start");
}

const char* Usage =
    "usage: relay-load (--relay-bin PATH | --connect HOST:PORT [--pid PID])\n"
    "                  [--rooms N] [--window N] [--seconds S] [--idle N,N,...]\n"
    "Loopback only. --relay-bin starts the relay with its limits lifted and\n"
    "stops it afterwards; --pid names a running relay for the memory figures.\n";

}  // namespace

int main(int argc, char** argv) {
  Config cfg;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fputs(Usage, stderr);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--relay-bin") cfg.relay_bin = next();
    else if (a == "--connect") {
      std::string v = next();
      cfg.host = v.substr(0, v.rfind(':'));
      cfg.port = static_cast<std::uint16_t>(std::stoi(v.substr(v.rfind(':') + 1)));
    } else if (a == "--pid") cfg.relay_pid = std::stoi(next());
    else if (a == "--rooms") cfg.rooms = std::stoi(next());
    else if (a == "--window") cfg.window = std::stoi(next());
    else if (a == "--seconds") cfg.seconds = std::stod(next());
    else if (a == "--idle") {
      cfg.idle_counts.clear();
      std::stringstream ss(next());
      for (std::string part; std::getline(ss, part, ',');) cfg.idle_counts.push_back(std::stoi(part));
    } else {
      std::fputs(Usage, a == "--help" ? stdout : stderr);
      return a == "--help" ? 0 : 2;
    }
  }
  if (cfg.relay_bin.empty() && cfg.port == 0) {
    std::fputs(Usage, stderr);
    return 2;
  }
  raise_fd_limit();
  std::signal(SIGPIPE, SIG_IGN);
  std::string log_path = "/tmp/relay-load-" + std::to_string(getpid()) + ".log";
  bool own = !cfg.relay_bin.empty();
  if (own) cfg.relay_pid = start_relay(cfg.relay_bin, cfg.port, log_path);
  int status = 0;
  try {
    net::io_context io(1);
    net::co_spawn(io, [&]() -> awaitable<void> {
      co_await throughput(io, cfg);
      co_await idle_phase(io, cfg);
    }, [&](std::exception_ptr e) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          std::fprintf(stderr, "relay-load: %s\n", ex.what());
          status = 1;
        }
      }
      io.stop();
    });
    io.run();
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "relay-load: %s\n", ex.what());
    status = 1;
  }
  if (own) {
    kill(cfg.relay_pid, SIGTERM);
    int ws = 0;
    waitpid(cfg.relay_pid, &ws, 0);
    std::printf("relay exit status %d\n", WIFEXITED(ws) ? WEXITSTATUS(ws) : -1);
    unlink(log_path.c_str());
  }
  return status;
}
