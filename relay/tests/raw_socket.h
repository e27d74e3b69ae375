#pragma once
// A bare TCP connection to the relay for tests that misbehave below the
// WebSocket layer: half-sent requests, malformed HTTP, connections that
// never speak. Non-blocking, and every wait takes a deadline.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace nimbra::relay::testing {

class RawSocket {
 public:
  // Connects to 127.0.0.1:port from `source`, any address of 127.0.0.0/8,
  // so that one test can act as several client addresses.
  explicit RawSocket(std::uint16_t port, const std::string& source = "127.0.0.1",
                     std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        (connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) ||
        !wait_for(POLLOUT, limit) || socket_error() != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;
  ~RawSocket() {
    if (fd_ >= 0) close(fd_);
  }

  bool connected() const { return fd_ >= 0; }

  // False if the connection failed or `limit` passed before all was sent.
  bool send(std::string_view data, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!data.empty()) {
      if (fd_ < 0) return false;
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
      if (!wait_for(POLLOUT, left(deadline))) return false;
    }
    return true;
  }

  struct Reply {
    std::string data;
    bool ended = false;  // the relay closed (or reset) the connection
  };

  // Reads until the relay ends the connection or `limit` passes.
  Reply read_until_end(std::chrono::milliseconds limit) {
    Reply r;
    auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (fd_ >= 0) {
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        r.data.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        r.ended = true;
        return r;
      }
      if (!wait_for(POLLIN, left(deadline))) return r;
    }
    return r;
  }

  // The status of an HTTP answer ("HTTP/1.1 405 ..." gives 405), 0 if none.
  static unsigned status_of(const std::string& answer) {
    if (answer.rfind("HTTP/1.", 0) != 0 || answer.size() < 12) return 0;
    return static_cast<unsigned>(std::stoul(answer.substr(9, 3)));
  }

 private:
  static std::chrono::milliseconds left(std::chrono::steady_clock::time_point deadline) {
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return d.count() > 0 ? d : std::chrono::milliseconds(0);
  }

  bool wait_for(short events, std::chrono::milliseconds limit) {
    pollfd p{fd_, events, 0};
    int r = poll(&p, 1, static_cast<int>(limit.count()));
    return r > 0;
  }

  int socket_error() const {
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
    return err;
  }

  int fd_ = -1;
};

}  // namespace nimbra::relay::testing
