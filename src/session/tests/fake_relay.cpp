#include "fake_relay.h"

#include <poll.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace nimbra::session::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::ip::tcp;

namespace {

// Adapts a Beast WebSocket stream over a plain or TLS socket to RelayConn. Writes, pings and
// closes are serialized by write_mutex_; reads take no lock.
template <class Next>
class Conn final : public RelayConn {
 public:
  template <class... Args>
  explicit Conn(Args&&... args) : ws_(std::forward<Args>(args)...) {
    // A message goes out as one frame in one write, as fast as it can.
    ws_.auto_fragment(false);
  }
  websocket::stream<Next>& ws() { return ws_; }

  // Skips binary frames and returns only the next text message. Any read error returns nothing,
  // and only a close from the client sets closed_by_client_.
  std::optional<std::string> read_text() override {
    for (;;) {
      beast::flat_buffer buffer;
      beast::error_code ec;
      ws_.read(buffer, ec);
      if (ec) {
        if (ec == websocket::error::closed) closed_by_client_ = true;
        return std::nullopt;
      }
      if (ws_.got_text()) return beast::buffers_to_string(buffer.data());
    }
  }
  bool send_text(const std::string& text) override { return send(text, true); }
  bool send_binary(const std::string& bytes) override { return send(bytes, false); }
  void send_ping() override {
    std::lock_guard lock(write_mutex_);
    beast::error_code ec;
    ws_.ping({}, ec);
  }
  void send_close(std::uint16_t code) override {
    std::lock_guard lock(write_mutex_);
    beast::error_code ec;
    ws_.close(websocket::close_reason(code), ec);
  }
  // Shuts down both directions and closes the descriptor, so the client sees the connection end
  // without a close frame.
  void drop() override {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close(ec);
  }
  // Only a shutdown: it wakes a blocked read or write on another thread,
  // while the descriptor itself stays that thread's to close.
  void interrupt() override {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ec);
  }
  // Reads the upgrade request and writes `answer` in place of the upgrade.
  void answer_http(const std::string& answer) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    beast::error_code ec;
    http::read(ws_.next_layer(), buffer, request, ec);
    if (ec) return;
    asio::write(ws_.next_layer(), asio::buffer(answer), ec);
    // Half-closing the send side gives the client end of stream right after the answer.
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_send, ec);
    // Waits for the client to close, so it reads the answer rather than a reset.
    char sink[512];
    while (!ec) ws_.next_layer().read_some(asio::buffer(sink), ec);
  }

 private:
  // The frame type is stream state shared by text and binary sends, so it is set and written under
  // one lock; otherwise another sender could change the type between the two steps.
  bool send(const std::string& data, bool text) {
    std::lock_guard lock(write_mutex_);
    beast::error_code ec;
    ws_.text(text);
    ws_.write(asio::buffer(data), ec);
    return !ec;
  }
  std::mutex write_mutex_;
  websocket::stream<Next> ws_;
};

// Reads the upgrade request itself before accepting, so the target and the header names can be
// recorded in the order sent. A read or accept failure returns false and the script never runs.
template <class C>
bool accept_upgrade(C& conn) {
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  beast::error_code ec;
  http::read(conn.ws().next_layer(), buffer, request, ec);
  if (ec) return false;
  conn.target = std::string(request.target());
  for (const auto& field : request) conn.header_names.emplace_back(field.name_string());
  conn.ws().accept(request, ec);
  return !ec;
}

// Runs the handshakes and the script of one accepted connection.
template <class C>
void serve(C& conn, bool tls, const std::optional<std::string>& answer, const FakeRelay::Script& script, int index,
           const std::atomic<bool>& stopping) {
  // The requires-expression compiles the TLS handshake only for streams that have one, so serve
  // also works over a plain socket; at run time it is further gated on tls.
  if constexpr (requires { conn.ws().next_layer().handshake(ssl::stream_base::server); }) {
    if (tls) {
      beast::error_code ec;
      conn.ws().next_layer().handshake(ssl::stream_base::server, ec);
      if (ec) return;
    }
  }
  // With a scripted answer the WebSocket upgrade is never accepted.
  if (answer) return conn.answer_http(*answer);
  // A stop that began during the handshakes skips the script.
  if (accept_upgrade(conn) && !stopping) script(conn, index);
}

}  // namespace

// conns keeps every registered connection alive so stop_locked can interrupt it; workers holds the
// threads the destructor joins.
struct FakeRelay::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<ssl::context> tls;
  FakeRelayOptions options;
  std::thread accept_thread;
  std::thread watchdog;
  std::mutex mutex;
  std::condition_variable stop_changed;
  std::vector<std::thread> workers;
  std::vector<std::shared_ptr<RelayConn>> conns;
  std::atomic<bool> stopping{false};
  bool timed_out = false;  // under mutex

  // Under mutex.
  void stop_locked() {
    // Sets the flag, interrupts each registered connection so blocked reads wake, and wakes the
    // watchdog and silent workers waiting on stop_changed. The caller must hold mutex.
    stopping = true;
    for (auto& conn : conns) conn->interrupt();
    stop_changed.notify_all();
  }
};

namespace {
FakeRelayOptions with_certificate(std::string cert_dir) {
  FakeRelayOptions options;
  options.cert_dir = std::move(cert_dir);
  return options;
}
}  // namespace

FakeRelay::FakeRelay(Script script, std::string cert_dir)
    : FakeRelay(std::move(script), with_certificate(std::move(cert_dir))) {}

FakeRelay::FakeRelay(Script script, FakeRelayOptions options)
    : impl_(std::make_unique<Impl>()), cert_dir_(options.cert_dir) {
  Impl& impl = *impl_;
  impl.options = std::move(options);
  // Port 0 lets the system pick a free port, which is read back after bind.
  const tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
  impl.acceptor.open(local.protocol());
  if (impl.options.receive_buffer > 0) {
    // Inherited by accepted connections, and in time for the window offered
    // in the handshake.
    impl.acceptor.set_option(asio::socket_base::receive_buffer_size(impl.options.receive_buffer));
  }
  impl.acceptor.bind(local);
  impl.acceptor.listen();
  // After poll reports readiness, a non-blocking accept returns an error rather than hanging if
  // the connection has already gone, and the loop simply continues.
  impl.acceptor.non_blocking(true);
  port_ = impl.acceptor.local_endpoint().port();
  if (!cert_dir_.empty()) {
    impl.tls.emplace(ssl::context::tls_server);
    impl.tls->use_certificate_chain_file(cert_dir_ + "/cert.pem");
    impl.tls->use_private_key_file(cert_dir_ + "/key.pem", ssl::context::pem);
  }

  impl.watchdog = std::thread([&impl] {
    std::unique_lock lock(impl.mutex);
    // wait_for returns true if stopping became true within the limit. Otherwise the timeout is
    // recorded and everything is stopped, which the destructor then reports as a failure.
    if (impl.stop_changed.wait_for(lock, impl.options.limit, [&] { return impl.stopping.load(); })) return;
    impl.timed_out = true;
    impl.stop_locked();
  });

  impl.accept_thread = std::thread([this, &impl, script = std::move(script)] {
    for (int index = 0; !impl.stopping;) {
      pollfd ready{impl.acceptor.native_handle(), POLLIN, 0};
      // The 20 ms poll bounds how long the loop takes to notice stopping.
      if (::poll(&ready, 1, 20) != 1) continue;
      tcp::socket socket(impl.io);
      beast::error_code ec;
      impl.acceptor.accept(socket, ec);
      if (ec) continue;
      // Counts every accepted TCP connection, including one that is closed at once because a stop
      // has begun.
      ++connections_;
      std::lock_guard lock(impl.mutex);
      // Returning closes the just-accepted socket as it leaves scope, and no worker is started
      // after a stop.
      if (impl.stopping) return;
      // index counts connections handed to workers. Each worker gets its own copy of the script
      // and owns its socket.
      impl.workers.emplace_back([&impl, script, index = index++, socket = std::move(socket)]() mutable {
        std::optional<std::string> answer;
        if (impl.options.answer_upgrade) answer = impl.options.answer_upgrade(index);
        if (answer && answer->empty()) {
          // Says nothing at all until the relay stops.
          std::unique_lock lock(impl.mutex);
          impl.stop_changed.wait(lock, [&] { return impl.stopping.load(); });
          return;
        }
        std::shared_ptr<RelayConn> conn;
        const auto run = [&](auto& typed) {
          {
            std::lock_guard lock(impl.mutex);
            // Registration comes before the stopping check, so a stop either comes first and
            // prevents serving, or finds the connection in conns and interrupts its blocking
            // calls.
            impl.conns.push_back(conn);
            if (impl.stopping) return;
          }
          serve(typed, impl.tls.has_value(), answer, script, index, impl.stopping);
        };
        if (impl.tls) {
          auto typed = std::make_shared<Conn<ssl::stream<tcp::socket>>>(std::move(socket), *impl.tls);
          conn = typed;
          run(*typed);
        } else {
          auto typed = std::make_shared<Conn<tcp::socket>>(std::move(socket));
          conn = typed;
          run(*typed);
        }
        std::lock_guard lock(impl.mutex);  // never beside an interrupt()
        // The descriptor is closed only here, by the owning worker. Taking the lock keeps
        // stop_locked from shutting down a socket that is being closed.
        conn->drop();
      });
    }
  });
}

// The first stop wakes the accept loop, the watchdog and any blocked connections. Once
// accept_thread is joined no new worker can appear, so the second pass interrupts stragglers and
// takes the final list of workers to join.
FakeRelay::~FakeRelay() {
  Impl& impl = *impl_;
  {
    std::lock_guard lock(impl.mutex);
    impl.stop_locked();
  }
  impl.accept_thread.join();
  impl.watchdog.join();
  std::vector<std::thread> workers;
  {
    // Connections registered since the first pass are interrupted too.
    std::lock_guard lock(impl.mutex);
    impl.stop_locked();
    workers = std::move(impl.workers);
  }
  for (auto& worker : workers) worker.join();
  // The timeout is reported only after every thread has finished, from the thread that destroys
  // the relay.
  if (impl.timed_out) {
    ADD_FAILURE() << "the fake relay gave up after " << impl.options.limit.count() << " ms";
  }
}

std::string FakeRelay::url() const {
  // The scheme follows whether a certificate folder was given, and the path is always /ws.
  return std::string(cert_dir_.empty() ? "ws" : "wss") + "://127.0.0.1:" + std::to_string(port_) + "/ws";
}

// mkdtemp fills in the XXXXXX and creates the folder. openssl writes a P-256 key and a self-signed
// certificate whose alternative names cover both localhost and 127.0.0.1. If the command fails the
// result is empty, and a FakeRelay built with an empty folder serves plain WebSocket.
std::string make_test_certificate() {
  char pattern[] = "/tmp/nimbra-cert-XXXXXX";
  const std::string dir = ::mkdtemp(pattern);
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost "
      "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
      dir + "/key.pem -out " + dir + "/cert.pem 2>/dev/null";
  if (std::system(command.c_str()) != 0) return {};
  return dir;
}

}  // namespace nimbra::session::testing
