#include "fake_relay.h"

#include <cstdlib>
#include <filesystem>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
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

template <class Next>
class Conn final : public RelayConn {
 public:
  template <class... Args>
  explicit Conn(Args&&... args) : ws_(std::forward<Args>(args)...) {}
  websocket::stream<Next>& ws() { return ws_; }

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
  void send_text(const std::string& text) override {
    std::lock_guard lock(write_mutex_);
    beast::error_code ec;
    ws_.text(true);
    ws_.write(asio::buffer(text), ec);
  }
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
  void drop() override {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close(ec);
  }

 private:
  std::mutex write_mutex_;
  websocket::stream<Next> ws_;
};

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

}  // namespace

struct FakeRelay::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::optional<ssl::context> tls;
  std::thread accept_thread;
  std::mutex mutex;
  std::vector<std::thread> workers;
  std::vector<std::shared_ptr<RelayConn>> conns;
  std::atomic<bool> stopping{false};
};

FakeRelay::FakeRelay(Script script, std::string cert_dir) : impl_(std::make_unique<Impl>()), cert_dir_(cert_dir) {
  port_ = impl_->acceptor.local_endpoint().port();
  if (!cert_dir.empty()) {
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(cert_dir + "/cert.pem");
    impl_->tls->use_private_key_file(cert_dir + "/key.pem", ssl::context::pem);
  }
  impl_->accept_thread = std::thread([this, script = std::move(script)] {
    for (int index = 0;; ++index) {
      tcp::socket socket(impl_->io);
      beast::error_code ec;
      impl_->acceptor.accept(socket, ec);
      if (ec || impl_->stopping) return;
      ++connections_;
      std::lock_guard lock(impl_->mutex);
      impl_->workers.emplace_back([this, script, index, socket = std::move(socket)]() mutable {
        std::shared_ptr<RelayConn> conn;
        bool ok = false;
        if (impl_->tls) {
          auto tls_conn = std::make_shared<Conn<ssl::stream<tcp::socket>>>(std::move(socket), *impl_->tls);
          beast::error_code ec;
          tls_conn->ws().next_layer().handshake(ssl::stream_base::server, ec);
          ok = !ec && accept_upgrade(*tls_conn);
          conn = tls_conn;
        } else {
          auto plain = std::make_shared<Conn<tcp::socket>>(std::move(socket));
          ok = accept_upgrade(*plain);
          conn = plain;
        }
        {
          std::lock_guard lock(impl_->mutex);
          impl_->conns.push_back(conn);
        }
        if (ok && !impl_->stopping) script(*conn, index);
        conn->drop();
      });
    }
  });
}

FakeRelay::~FakeRelay() {
  impl_->stopping = true;
  beast::error_code ec;
  impl_->acceptor.close(ec);
  // Wake the blocking accept.
  {
    asio::io_context io;
    tcp::socket poke(io);
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
  }
  impl_->accept_thread.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mutex);
    for (auto& conn : impl_->conns) conn->drop();
    workers = std::move(impl_->workers);
  }
  for (auto& worker : workers) {
    {
      std::lock_guard lock(impl_->mutex);
      for (auto& conn : impl_->conns) conn->drop();
    }
    worker.join();
  }
}

std::string FakeRelay::url() const {
  return std::string(cert_dir_.empty() ? "ws" : "wss") + "://127.0.0.1:" + std::to_string(port_) + "/ws";
}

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
