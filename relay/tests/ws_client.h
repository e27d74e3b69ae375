#pragma once
// A small blocking WebSocket client for tests: every operation runs the
// client's own io_context for at most a time limit, so a relay that fails to
// answer makes a test fail instead of hang. An operation that runs out of
// time ends the connection: a WebSocket stream cannot go on after an
// abandoned operation anyway.

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>
#include <memory>
#include <type_traits>
#include <optional>
#include <string>

namespace nimbra::relay::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// What came out of a read: a text message, or the end of the connection
// with the close code the relay sent (1006 when the socket just dropped),
// or nothing within the time limit.
struct Received {
  enum Kind { Text, Binary, Closed, TimedOut } kind = TimedOut;
  std::string text;
  std::uint16_t close_code = 0;
};

template <class Next>
class BasicClient {
 public:
  template <class... Args>
  explicit BasicClient(Args&&... args)
      : io_(std::make_unique<net::io_context>()), ws_(*io_, std::forward<Args>(args)...) {}

  // Extra request headers for the upgrade, each sent as its own line (a
  // name given twice is sent twice), as a proxy in front would add them.
  void add_header(std::string name, std::string value) {
    extra_headers_.emplace_back(std::move(name), std::move(value));
    ws_.set_option(websocket::stream_base::decorator([headers = extra_headers_](websocket::request_type& req) {
      for (const auto& [n, v] : headers) req.insert(n, v);
    }));
  }

  // Connects (and for TLS completes the TLS handshake), then upgrades.
  // Returns 101 on success, else the HTTP status of the refusal (0 when
  // there was none).
  unsigned open(std::uint16_t port, const std::string& target) {
    tcp::endpoint ep(net::ip::make_address("127.0.0.1"), port);
    if (run([&](auto h) { beast::get_lowest_layer(ws_).async_connect(ep, h); }, 5s)) return 0;
    if constexpr (!std::is_same_v<Next, beast::tcp_stream>) {
      if (run([&](auto h) { ws_.next_layer().async_handshake(net::ssl::stream_base::client, h); }, 5s)) return 0;
    }
    return handshake(target);
  }

  // Upgrades; on refusal returns the HTTP status, on success 101.
  unsigned handshake(const std::string& target) {
    websocket::response_type res;
    beast::error_code ec = run([&](auto h) { ws_.async_handshake(res, "localhost", target, h); }, 5s);
    if (ec) return res.result_int() ? res.result_int() : 0;
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) ++pings_seen;
    });
    return 101;
  }

  void send(const std::string& text) {
    ws_.text(true);
    last_error = run([&](auto h) { ws_.async_write(net::buffer(text), h); }, 5s);
  }
  void send_binary(const std::string& data) {
    ws_.binary(true);
    last_error = run([&](auto h) { ws_.async_write(net::buffer(data), h); }, 5s);
  }

  Received read(std::chrono::milliseconds limit = 5s) {
    beast::flat_buffer buf;
    beast::error_code ec = run([&](auto h) { ws_.async_read(buf, h); }, limit);
    Received r;
    if (ec == beast::error::timeout) return r;
    if (ec) {
      r.kind = Received::Closed;
      // A close frame that arrived counts even when the socket was reset
      // while the closing handshake finished.
      r.close_code = ws_.reason().code != 0 ? ws_.reason().code : 1006;
      if (ec == websocket::error::closed && r.close_code == 1006) r.close_code = 1005;
      return r;
    }
    r.kind = ws_.got_text() ? Received::Text : Received::Binary;
    r.text = beast::buffers_to_string(buf.data());
    return r;
  }

  // Reads until the connection ends and returns its close code, skipping
  // any messages in between; nullopt if it stays open.
  std::optional<std::uint16_t> read_until_closed(std::chrono::milliseconds limit = 5s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      Received r = read(left);
      if (r.kind == Received::Closed) return r.close_code;
      if (r.kind == Received::TimedOut) return std::nullopt;
    }
  }

  // Sends a close frame with `code` and waits for the answer; returns the
  // code the relay answered with (0 when none came).
  std::uint16_t close(std::uint16_t code = 1000) {
    beast::error_code ec =
        run([&](auto h) { ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code)), h); }, 2s);
    if (ec == beast::error::timeout) return 0;
    return ws_.reason().code;
  }

  websocket::stream<Next>& ws() { return ws_; }

  beast::error_code last_error;
  int pings_seen = 0;

 private:
  template <class Start>
  beast::error_code run(Start start, std::chrono::milliseconds limit) {
    if (stuck_) return net::error::not_connected;
    // Shared with the handler, which may outlive this call if the operation
    // never finishes.
    auto result = std::make_shared<std::optional<beast::error_code>>();
    start([result](beast::error_code ec, auto&&...) { *result = ec; });
    auto& io = *io_;
    io.restart();
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!*result && std::chrono::steady_clock::now() < deadline) io.run_one_until(deadline);
    if (*result) return **result;
    // Out of time. Cancelling is not enough: a composed operation caught
    // between two socket calls (say a pong just written, its next read not
    // yet started) misses the cancel and goes on reading for as long as the
    // relay keeps pinging. Closing the socket makes every later step fail.
    beast::get_lowest_layer(ws_).close();
    auto grace = std::chrono::steady_clock::now() + 2s;
    while (!*result && std::chrono::steady_clock::now() < grace) io.run_one_until(grace);
    // An operation that still has not finished is left behind; the client
    // then refuses every further operation instead of waiting again.
    if (!*result) stuck_ = true;
    return beast::error::timeout;
  }

  std::unique_ptr<net::io_context> io_;
  websocket::stream<Next> ws_;
  std::vector<std::pair<std::string, std::string>> extra_headers_;
  bool stuck_ = false;
};

using PlainClient = BasicClient<beast::tcp_stream>;
using TlsClient = BasicClient<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace nimbra::relay::testing
