// A scriptable relay for tests: accepts WebSocket connections on loopback
// (plain or TLS) and runs a script per connection on its own thread, so a
// test can play any relay behaviour, including broken and hostile ones.
// Nothing it does can outlast its time limit: then every connection is cut
// and the test fails.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nimbra::session::testing {

class RelayConn {
 public:
  virtual ~RelayConn() = default;
  // Next text frame; nothing once the connection is gone or a close frame
  // arrived (then closed_by_client() is true).
  virtual std::optional<std::string> read_text() = 0;
  // False once the connection is gone.
  virtual bool send_text(const std::string& text) = 0;
  virtual bool send_binary(const std::string& bytes) = 0;
  virtual void send_ping() = 0;
  virtual void send_close(std::uint16_t code) = 0;
  virtual void drop() = 0;  // TCP close without any close frame
  // Ends any blocking read or write of the connection from another thread.
  virtual void interrupt() = 0;
  bool closed_by_client() const { return closed_by_client_; }
  // Request target and header names, in the order the client sent them.
  std::string target;
  std::vector<std::string> header_names;

 protected:
  bool closed_by_client_ = false;
};

struct FakeRelayOptions {
  std::string cert_dir;  // holds cert.pem and key.pem for a TLS relay; empty for plain
  // What happens instead of the upgrade of connection `index`: nothing
  // accepts it; an empty text accepts the TCP connection and then never
  // reads or answers anything (not even TLS); other text is written as the
  // raw HTTP answer, and the connection closed.
  std::function<std::optional<std::string>(int index)> answer_upgrade;
  int receive_buffer = 0;  // SO_RCVBUF of accepted connections; 0: the system's
  std::chrono::milliseconds limit{60000};
};

class FakeRelay {
 public:
  using Script = std::function<void(RelayConn&, int index)>;
  // `cert_dir` holds cert.pem and key.pem for a TLS relay; empty for plain.
  explicit FakeRelay(Script script, std::string cert_dir = {});
  FakeRelay(Script script, FakeRelayOptions options);
  ~FakeRelay();
  unsigned short port() const { return port_; }
  std::string url() const;
  int connections() const { return connections_.load(); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  unsigned short port_ = 0;
  std::string cert_dir_;
  std::atomic<int> connections_{0};
};

// Makes a self-signed certificate for localhost and 127.0.0.1 in a fresh
// temporary folder; returns the folder.
std::string make_test_certificate();

}  // namespace nimbra::session::testing
