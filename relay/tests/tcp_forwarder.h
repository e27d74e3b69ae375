#pragma once
// A loopback TCP forwarder for tests: gives one process its own path to a
// server, which the test can cut and mend while every other process keeps
// its direct connection. Cutting drops every forwarded connection and ends
// each new one at once, as with a server that went away. The port stays
// bound throughout: were it let go, a server another test starts could take
// it, and the cut-off process would reconnect to that one. One thread, and
// every wait in it is a poll with a short time-out, so stopping never hangs.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace nimbra::relay::testing {

class TcpForwarder {
 public:
  explicit TcpForwarder(std::uint16_t target) : target_(target) {
    listen_on();
    thread_ = std::thread([this] { run(); });
  }
  TcpForwarder(const TcpForwarder&) = delete;
  TcpForwarder& operator=(const TcpForwarder&) = delete;
  ~TcpForwarder() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    drop_all();
    if (listener_ >= 0) close(listener_);
  }

  std::uint16_t port() const { return port_; }

  // Both take effect within one poll interval; wait for what the test
  // expects to follow (a log line, a refused join) rather than for this.
  void cut() { want_open_ = false; }
  void mend() { want_open_ = true; }

 private:
  struct Pair {
    int client, server;
  };

  // Binds any free loopback port and remembers it.
  void listen_on() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      if (fd >= 0) close(fd);
      throw std::runtime_error("forwarder cannot listen");
    }
    listener_ = fd;
    port_ = ntohs(a.sin_port);
  }

  int connect_target() const {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(target_);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  // A peer that stops reading must not stall the thread: writes give up
  // after a second and the pair is dropped.
  static void limit_writes(int fd) {
    timeval tv{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }

  static bool write_all(int fd, const char* data, std::size_t n) {
    while (n > 0) {
      ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      data += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }

  void drop_all() {
    for (auto& p : pairs_) {
      close(p.client);
      close(p.server);
    }
    pairs_.clear();
  }

  void run() {
    char buf[65536];
    while (!stop_) {
      if (!want_open_) drop_all();
      std::vector<pollfd> fds;
      if (listener_ >= 0) fds.push_back({listener_, POLLIN, 0});
      std::size_t first_pair = fds.size();
      for (auto& p : pairs_) {
        fds.push_back({p.client, POLLIN, 0});
        fds.push_back({p.server, POLLIN, 0});
      }
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (listener_ >= 0 && (fds[0].revents & POLLIN)) {
        int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0 && !want_open_) {
          close(c);
        } else if (c >= 0) {
          int s = connect_target();
          if (s < 0) {
            close(c);
          } else {
            limit_writes(c);
            limit_writes(s);
            pairs_.push_back({c, s});
          }
        }
      }
      std::vector<Pair> keep;
      for (std::size_t i = 0; i + first_pair < fds.size() && i / 2 < pairs_.size(); i += 2) {
        Pair p = pairs_[i / 2];
        bool ok = true;
        for (auto [from, to, revents] : {std::tuple{p.client, p.server, fds[first_pair + i].revents},
                                         std::tuple{p.server, p.client, fds[first_pair + i + 1].revents}}) {
          if (!ok || !(revents & (POLLIN | POLLHUP | POLLERR))) continue;
          ssize_t n = recv(from, buf, sizeof buf, 0);
          ok = n > 0 && write_all(to, buf, static_cast<std::size_t>(n));
        }
        if (ok) {
          keep.push_back(p);
        } else {
          close(p.client);
          close(p.server);
        }
      }
      // Pairs accepted in this round were not polled yet.
      for (std::size_t i = (fds.size() - first_pair) / 2; i < pairs_.size(); ++i) keep.push_back(pairs_[i]);
      pairs_ = std::move(keep);
    }
  }

  std::uint16_t target_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  std::vector<Pair> pairs_;
  std::atomic<bool> want_open_{true};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace nimbra::relay::testing
