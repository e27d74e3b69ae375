#include "session/ws_stream.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>

#include "session/envelope.h"

namespace nimbra::session {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t KeptBufferBytes = 64 * 1024;

// `otherwise` is the class of whatever is neither a refusal nor a reset: the
// step that failed knows it better than the code does (a TLS handshake fails
// with errors of several categories).
WsError classify(const beast::error_code& ec, WsError::Class otherwise = WsError::Class::Other) {
  WsError error;
  error.text = ec.message();
  if (ec == asio::error::connection_refused) {
    error.error_class = WsError::Class::Refused;
  } else if (ec == asio::error::connection_reset) {
    error.error_class = WsError::Class::Reset;
  } else if (ec.category() == asio::error::get_ssl_category() || ec.category() == ssl::error::get_stream_category()) {
    error.error_class = WsError::Class::Tls;
  } else {
    error.error_class = otherwise;
  }
  return error;
}

template <class Next>
class BeastStream final : public WsStream {
 public:
  template <class... Args>
  explicit BeastStream(std::shared_ptr<ssl::context> tls, Args&&... args)
      : tls_(std::move(tls)), ws_(std::forward<Args>(args)...) {}

  websocket::stream<Next>& ws() { return ws_; }

  asio::awaitable<WsFrame> read() override {
    buffer_.clear();
    auto [ec, bytes] = co_await ws_.async_read(buffer_, use_tuple);
    (void)bytes;
    WsFrame frame;
    if (!ec) {
      frame.kind = ws_.got_text() ? WsFrame::Kind::Text : WsFrame::Kind::Binary;
      frame.text = beast::buffers_to_string(buffer_.data());
      // One huge message must not pin its buffer for the connection's life.
      if (buffer_.capacity() > KeptBufferBytes) {
        buffer_.clear();
        buffer_.shrink_to_fit();
      }
    } else if (ec == websocket::error::closed) {
      frame.kind = WsFrame::Kind::Close;
      const auto code = ws_.reason().code;
      frame.close_code = code == websocket::close_code::none ? 1005 : static_cast<std::uint16_t>(code);
    } else if (ec == asio::error::eof || ec == ssl::error::stream_truncated || ec == http::error::end_of_stream) {
      frame.kind = WsFrame::Kind::End;
    } else {
      frame.kind = WsFrame::Kind::Error;
      frame.error = classify(ec);
    }
    co_return frame;
  }

  void set_on_control(std::function<void()> on_control) override {
    ws_.control_callback([on_control = std::move(on_control)](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::close) on_control();
    });
  }

  asio::awaitable<bool> write_text(std::string_view text) override {
    ws_.text(true);
    auto [ec, bytes] = co_await ws_.async_write(asio::buffer(text.data(), text.size()), use_tuple);
    (void)bytes;
    co_return !ec;
  }

  asio::awaitable<void> close() override {
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = CloseWait;
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws_.set_option(limits);
    // An empty close_reason sends the frame without status code or reason.
    auto [ec] = co_await ws_.async_close(websocket::close_reason{}, use_tuple);
    (void)ec;
  }

  void abort() override {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  std::shared_ptr<ssl::context> tls_;  // must outlive the TLS stream
  websocket::stream<Next> ws_;
  beast::flat_buffer buffer_;
};

using PlainStream = BeastStream<beast::tcp_stream>;
using TlsStream = BeastStream<beast::ssl_stream<beast::tcp_stream>>;

template <class Stream>
asio::awaitable<std::optional<WsError>> websocket_handshake(Stream& stream, const RelayEndpoint& endpoint) {
  auto& ws = stream.ws();
  // None of Beast's time-outs and never any ping frames: the caller's limit
  // bounds the upgrade, the session's heartbeat the connection after it.
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = websocket::stream_base::none();
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  ws.set_option(limits);
  // Only the headers a client must send: Beast adds a User-Agent otherwise.
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& request) { request.erase(http::field::user_agent); }));
  websocket::response_type response;
  auto [ec] = co_await ws.async_handshake(response, endpoint.host_header, endpoint.target, use_tuple);
  if (ec == websocket::error::upgrade_declined) {
    co_return WsError{WsError::Class::HttpStatus, static_cast<int>(response.result_int()),
                      "upgrade declined with status " + std::to_string(response.result_int())};
  }
  if (ec) co_return classify(ec);
  co_return std::nullopt;
}

constexpr std::string_view TimedOut = "connect timed out";

// Bounds a connect attempt as a whole. When the deadline passes first it
// cuts what the attempt waits on (the name lookup or the socket), so that
// step fails at once, and the attempt reports the time-out.
struct Watchdog : std::enable_shared_from_this<Watchdog> {
  explicit Watchdog(asio::any_io_executor executor) : timer(executor) {}
  asio::steady_timer timer;
  std::function<void()> cut;
  bool fired = false;

  void arm(std::chrono::steady_clock::duration limit) {
    timer.expires_after(limit);
    timer.async_wait([self = shared_from_this()](const beast::error_code& ec) {
      if (ec) return;  // disarmed
      self->fired = true;
      if (self->cut) self->cut();
    });
  }

  // Ends the watch when the attempt ends, however it ends.
  struct Disarm {
    std::shared_ptr<Watchdog> watchdog;
    ~Disarm() {
      watchdog->cut = nullptr;
      watchdog->timer.cancel();
    }
  };
};

}  // namespace

asio::awaitable<WsConnectResult> connect_websocket(std::string url, std::string extra_ca_file,
                                                   std::chrono::steady_clock::duration limit) {
  const auto executor = co_await asio::this_coro::executor;
  const std::optional<RelayEndpoint> endpoint = parse_relay_url(url);
  if (!endpoint) co_return WsConnectResult{nullptr, {WsError::Class::Other, 0, "unsupported relay url"}};

  // The trust store is loaded before the clock starts: it is our own work,
  // and slow enough on a busy machine to eat a short limit.
  std::shared_ptr<ssl::context> tls;
  if (endpoint->secure) {
    tls = std::make_shared<ssl::context>(ssl::context::tls_client);
    beast::error_code tls_error;
    tls->set_default_verify_paths(tls_error);
    if (!extra_ca_file.empty()) tls->load_verify_file(extra_ca_file, tls_error);
    tls->set_verify_mode(ssl::verify_peer);
  }

  auto watchdog = std::make_shared<Watchdog>(executor);
  const Watchdog::Disarm disarm{watchdog};
  if (limit != NoConnectLimit) watchdog->arm(limit);
  const auto failed = [&](WsError error) {
    if (watchdog->fired) error = WsError{WsError::Class::TimedOut, 0, std::string(TimedOut)};
    return WsConnectResult{nullptr, std::move(error)};
  };

  auto resolver = std::make_shared<tcp::resolver>(executor);
  watchdog->cut = [resolver] { resolver->cancel(); };
  auto [resolve_error, addresses] = co_await resolver->async_resolve(endpoint->host, endpoint->port, use_tuple);
  if (resolve_error || watchdog->fired) co_return failed(classify(resolve_error));

  if (!endpoint->secure) {
    auto stream = std::make_shared<PlainStream>(nullptr, executor);
    watchdog->cut = [stream] { stream->abort(); };
    stream->ws().read_message_max(MaxFrameBytes);
    auto [ec, connected] = co_await beast::get_lowest_layer(stream->ws()).async_connect(addresses, use_tuple);
    (void)connected;
    if (ec || watchdog->fired) co_return failed(classify(ec));
    std::optional<WsError> error = co_await websocket_handshake(*stream, *endpoint);
    if (error || watchdog->fired) co_return failed(error.value_or(WsError{}));
    co_return WsConnectResult{std::move(stream), {}};
  }

  auto stream = std::make_shared<TlsStream>(tls, executor, *tls);
  watchdog->cut = [stream] { stream->abort(); };
  stream->ws().read_message_max(MaxFrameBytes);
  auto& tls_layer = stream->ws().next_layer();
  beast::error_code ip_error;
  asio::ip::make_address(endpoint->host, ip_error);
  if (ip_error) {
    // Server Name Indication carries host names only, never address literals.
    SSL_set_tlsext_host_name(tls_layer.native_handle(), endpoint->host.c_str());
  }
  tls_layer.set_verify_callback(ssl::host_name_verification(endpoint->host));

  auto [ec, connected] = co_await beast::get_lowest_layer(stream->ws()).async_connect(addresses, use_tuple);
  (void)connected;
  if (ec || watchdog->fired) co_return failed(classify(ec));
  auto [handshake_error] = co_await tls_layer.async_handshake(ssl::stream_base::client, use_tuple);
  if (handshake_error || watchdog->fired) co_return failed(classify(handshake_error, WsError::Class::Tls));
  std::optional<WsError> error = co_await websocket_handshake(*stream, *endpoint);
  if (error || watchdog->fired) co_return failed(error.value_or(WsError{}));
  co_return WsConnectResult{std::move(stream), {}};
}

}  // namespace nimbra::session
