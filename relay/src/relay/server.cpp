// Sockets, TLS, HTTP and the WebSocket handshake. Decisions are left to
// Hub; established plain members are held by WsMember, wss members by a
// Beast stream (OpenSSL's state per connection dwarfs Beast's anyway).

#include "relay/server.h"

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <thread>
#include <filesystem>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "relay/cid.h"
#include "relay/client_address.h"
#include "relay/hub.h"
#include "relay/query.h"
#include "relay/rate_limit.h"
#include "relay/redis_cluster.h"
#include "relay/ring_queue.h"
#include "relay/site.h"
#include "relay/linux/ws_member.h"

namespace nimbra::relay {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using net::awaitable;
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

void log_line(const std::string& text) {
  std::string line = text + "\n";
  // One write per line so lines from a busy relay never interleave.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void report_exception(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log_line(std::string("internal error ") + ex.what());
  }
}

// The handshakes in progress per address, counted across all loops: a
// request is read on the first loop and its handshake finished on the loop
// that owns its room.
class SharedSlots {
 public:
  explicit SharedSlots(std::size_t per_addr) : slots_(per_addr) {}
  bool try_take(const std::string& addr) {
    std::lock_guard lock(mu_);
    return slots_.try_take(addr);
  }
  void release(const std::string& addr) {
    std::lock_guard lock(mu_);
    slots_.release(addr);
  }

 private:
  std::mutex mu_;
  AddrSlots slots_;
};

// One event loop with the rooms hashed to it, their members and their hub.
// Nothing in here is touched from another thread.
struct Shard {
  Shard(const Options& o, std::shared_ptr<SharedKeyedLimiter> addr_limiter)
      : hub(o, log_line, std::move(addr_limiter), make_cluster(o, io, log_line)), members(io, log_line) {}
  net::io_context io{1};
  Hub hub;
  MemberLoop members;
  ConnId next_id = 1;
};

struct Server {
  explicit Server(const Options& o)
      : opts(o),
        handshakes(std::make_shared<SharedSlots>(o.max_handshakes_per_addr)),
        addr_limiter(std::make_shared<SharedKeyedLimiter>(o.join_rate_per_addr, o.join_rate_per_addr / 60.0)) {}
  Options opts;
  // The first shard also accepts connections and reads their requests.
  std::vector<std::unique_ptr<Shard>> shards;
  // Shared with the connections' slots, which coroutine frames may still
  // hold when the server is gone.
  std::shared_ptr<SharedSlots> handshakes;
  std::shared_ptr<SharedKeyedLimiter> addr_limiter;
  std::optional<ssl::context> tls;
  Site site;
  std::atomic<bool> stopping{false};

  Shard& front() { return *shards.front(); }
  // A room always lands on the same loop; a request whose query does not
  // parse goes anywhere, to be refused there.
  Shard& owner_of(std::string_view target) {
    auto parsed = parse_join_query(split_target(target).query);
    auto* join = std::get_if<JoinRequest>(&parsed);
    if (!join || shards.size() == 1) return front();
    return *shards[std::hash<std::string_view>{}(join->room) % shards.size()];
  }
};

// Waits for a Hub decision, which comes at once when rooms are kept in
// memory and later when the cluster is asked. The answer is posted, so the
// coroutine always resumes from the loop and never inside the call that
// started it.
template <class T, class Start>
awaitable<T> hub_answer(net::io_context& io, Start start) {
  co_return co_await net::async_initiate<const net::use_awaitable_t<>&, void(T)>(
      [&io, start = std::move(start)](auto handler) mutable {
        auto held = std::make_shared<decltype(handler)>(std::move(handler));
        start([&io, held](T value) {
          net::post(io, [held, value = std::move(value)]() mutable { std::move(*held)(std::move(value)); });
        });
      },
      net::use_awaitable);
}

// One connection's place among those of its address still in handshake,
// given back when the request is answered or the member is in.
class HandshakeSlot {
 public:
  HandshakeSlot(std::shared_ptr<SharedSlots> slots, std::string addr) : slots_(std::move(slots)), addr_(std::move(addr)) {}
  HandshakeSlot(HandshakeSlot&& o) noexcept : slots_(std::move(o.slots_)), addr_(std::move(o.addr_)) {}
  HandshakeSlot(const HandshakeSlot&) = delete;
  HandshakeSlot& operator=(const HandshakeSlot&) = delete;
  HandshakeSlot& operator=(HandshakeSlot&&) = delete;
  ~HandshakeSlot() { release(); }
  void release() {
    if (slots_) slots_->release(addr_);
    slots_.reset();
  }

 private:
  std::shared_ptr<SharedSlots> slots_;
  std::string addr_;
};

std::uint16_t leave_code(const beast::error_code& ec, std::uint16_t peer_code) {
  if (ec == websocket::error::closed) return peer_code == 0 ? 1005 : peer_code;
  if (ec == websocket::error::message_too_big) return 1009;
  return 1006;
}

// A member connection. Writes go through one queue with one write in flight;
// the read loop runs beside it, which Beast allows. Both loops are plain
// completion handlers rather than coroutines: a silent member then holds
// just its stream, one pending read and this object, with no coroutine
// frames parked for the life of the connection.
template <class Ws>
class WsConn : public Conn, public std::enable_shared_from_this<WsConn<Ws>> {
 public:
  template <class... Args>
  explicit WsConn(Args&&... args) : ws_(std::forward<Args>(args)...) {}

  Ws& ws() { return ws_; }

  void send(std::shared_ptr<const std::string> text) override {
    if (dead_ || close_started_) return;
    queued_ += text->size();
    queue_.push_back(Item{Kind::Text, std::move(text), 0, {}, {}});
    start_writer();
  }
  void send_ping() override {
    if (dead_ || close_started_) return;
    queue_.push_back(Item{Kind::Ping, nullptr, 0, {}, {}});
    start_writer();
  }
  void close(std::uint16_t code, std::string_view reason, std::chrono::milliseconds answer_wait) override {
    if (dead_ || close_started_) return;
    queue_.push_back(Item{Kind::Close, nullptr, code, std::string(reason), answer_wait});
    start_writer();
  }
  void abort() override {
    dead_ = true;
    drop_queue();
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }
  std::size_t queued_bytes() const override { return queued_; }

  // Reads until the connection ends, then tells the hub the member left.
  void start_reading(Hub& hub) {
    hub_ = &hub;
    read_next();
  }

  // Called from the control callback with the close frame the peer sent.
  // Beast answers a close by echoing its code, and lets codes from 5000 up
  // through although no endpoint may send them; such a close is a protocol
  // error and gets 1002. Started from here, the relay's close frame is
  // underway before the read gets to echo, which it then no longer does.
  void on_peer_close(std::uint16_t code) {
    if (code < 5000 || dead_ || close_started_) return;
    bad_close_ = true;
    close_started_ = true;
    drop_queue();
    ws_.async_close(websocket::close_reason(websocket::close_code::protocol_error),
                    [self = this->shared_from_this()](beast::error_code) { self->dead_ = true; });
  }

 private:
  enum class Kind { Text, Ping, Close };
  struct Item {
    Kind kind = Kind::Ping;
    std::shared_ptr<const std::string> text;
    std::uint16_t code = 0;
    std::string reason;
    std::chrono::milliseconds answer_wait{};
  };

  // Beast keeps each frame header in the stream's own buffer, so `buf_` is
  // only written once payload arrives. Asking for a small first piece keeps
  // a silent member from holding a full-size buffer, and dropping a grown
  // buffer after each message keeps one burst from pinning it.
  static constexpr std::size_t FirstPiece = 256;

  void read_next() {
    std::size_t limit = std::max(FirstPiece, buf_.size());
    ws_.async_read_some(buf_, limit, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      self->on_read(ec);
    });
  }

  void on_read(beast::error_code ec) {
    try {
      if (ec) {
        hub_->leave(*this, bad_close_ ? static_cast<std::uint16_t>(websocket::close_code::protocol_error)
                                      : leave_code(ec, ws_.reason().code));
        return;
      }
      if (ws_.is_message_done()) {
        if (ws_.got_text()) {
          auto data = buf_.cdata();
          hub_->receive(*this, std::string_view(static_cast<const char*>(data.data()), data.size()), Clock::now());
        } else {
          hub_->receive_binary(*this, Clock::now());
        }
        buf_.consume(buf_.size());
        if (buf_.capacity() > 2 * FirstPiece) buf_ = beast::flat_buffer{};
      }
    } catch (...) {
      // A failure inside one member's handling must not stop the relay.
      report_exception(std::current_exception());
      abort();
    }
    read_next();
  }

  void start_writer() {
    if (writing_) return;
    writing_ = true;
    write_next();
  }

  void write_next() {
    if (dead_ || close_started_ || queue_.empty()) {
      // Nothing may follow a close frame.
      if (dead_ || close_started_) drop_queue();
      writing_ = false;
      return;
    }
    // Taken out of the queue, which releases its slot at once, and kept
    // here while the write reads the text.
    current_ = queue_.pop_front();
    auto self = this->shared_from_this();
    switch (current_.kind) {
      case Kind::Text:
        ws_.text(true);
        ws_.async_write(net::buffer(*current_.text), [self](beast::error_code ec, std::size_t) {
          self->queued_ -= std::min(self->queued_, self->current_.text->size());
          self->on_written(ec);
        });
        break;
      case Kind::Ping:
        ws_.async_ping({}, [self](beast::error_code ec) { self->on_written(ec); });
        break;
      case Kind::Close: {
        close_started_ = true;
        // Bounds the wait for the peer's answer once the frame is out.
        ws_.set_option(websocket::stream_base::timeout{current_.answer_wait, websocket::stream_base::none(), false});
        websocket::close_reason cr(static_cast<websocket::close_code>(current_.code), current_.reason);
        ws_.async_close(cr, [self](beast::error_code ec) {
          self->dead_ = true;  // nothing may follow a close frame
          self->on_written(ec);
        });
        break;
      }
    }
  }

  void on_written(beast::error_code ec) {
    if (ec) dead_ = true;
    current_.text.reset();
    write_next();
  }

  void drop_queue() {
    queued_ = 0;
    queue_.clear();
  }

  Ws ws_;
  Hub* hub_ = nullptr;
  beast::flat_buffer buf_;
  // A ring rather than a deque: an empty deque already holds a block of
  // several hundred bytes, which every idle member would pay for.
  RingQueue<Item> queue_;
  Item current_;
  std::size_t queued_ = 0;
  bool writing_ = false;
  bool dead_ = false;
  bool close_started_ = false;  // a close frame is underway; nothing may follow it
  bool bad_close_ = false;      // the peer closed with a code no endpoint may send
};

awaitable<void> finish_http(PlainStream& s) {
  beast::error_code ec;
  s.socket().shutdown(tcp::socket::shutdown_send, ec);
  co_return;
}

awaitable<void> finish_http(TlsStream& s) {
  co_await s.async_shutdown(use_tuple);
}

template <class Stream>
awaitable<void> respond(Stream& stream, unsigned version, http::status status, std::string body,
                        const char* content_type = "text/plain; charset=utf-8") {
  http::response<http::string_body> res{status, version};
  res.set(http::field::server, "nimbra-relay");
  res.set(http::field::content_type, content_type);
  if (status == http::status::method_not_allowed) res.set(http::field::allow, "GET");
  res.keep_alive(false);
  res.body() = std::move(body);
  res.prepare_payload();
  co_await http::async_write(stream, res, use_tuple);
  co_await finish_http(stream);
}

// A file of the page, with the headers that keep it to its own origin.
template <class Stream>
awaitable<void> respond_page(Stream& stream, unsigned version, PageFile file) {
  http::response<http::string_body> res{http::status::ok, version};
  res.set(http::field::server, "nimbra-relay");
  res.set(http::field::content_type, file.content_type);
  res.set("Content-Security-Policy", PageContentSecurityPolicy);
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Referrer-Policy", "no-referrer");
  // Small and changed with every relay build: always asked for again, so a
  // phone never keeps a page that no longer matches its relay.
  res.set(http::field::cache_control, "no-cache");
  res.keep_alive(false);
  res.body() = std::move(file.body);
  res.prepare_payload();
  co_await http::async_write(stream, res, use_tuple);
  co_await finish_http(stream);
}

// The counters of all loops together; each loop's are read on its own
// thread.
awaitable<std::string> all_metrics(Server& srv) {
  Metrics sum;
  for (auto& shard : srv.shards) {
    Shard* sp = shard.get();
    Metrics m = sp == &srv.front()
                    ? sp->hub.metrics()
                    : co_await net::co_spawn(
                          sp->io, [sp]() -> awaitable<Metrics> { co_return sp->hub.metrics(); }, net::use_awaitable);
    sum.connections += m.connections;
    sum.rooms += m.rooms;
    sum.joins_total += m.joins_total;
    sum.joins_rejected_total += m.joins_rejected_total;
    sum.envelopes_forwarded_total += m.envelopes_forwarded_total;
    sum.bytes_forwarded_total += m.bytes_forwarded_total;
  }
  co_return render_metrics(sum);
}

// Reads the HTTP request and answers everything that is not a WebSocket
// upgrade to /ws with a valid key: refusals, /healthz, /metrics and the
// page. `buf` keeps what arrived behind the request's header.
template <class Stream>
awaitable<std::optional<http::request<http::empty_body>>> read_request(Server& srv, Stream& stream,
                                                                       beast::flat_buffer& buf) {
  http::request_parser<http::empty_body> parser;
  parser.header_limit(8 * 1024);
  // Only the header is read: no request here has a body, and one that
  // announces a body gets its answer without the relay reading it.
  auto [ec, n] = co_await http::async_read_header(stream, buf, parser, use_tuple);
  if (ec) {
    // A request that arrived but does not parse is answered; one cut off or
    // too slow just ends.
    if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message)
      co_await respond(stream, 11, http::status::bad_request, "malformed request\n");
    co_return std::nullopt;
  }
  auto& req = parser.get();
  unsigned version = req.version();
  Target target = split_target(req.target());

  if (req.method() != http::verb::get) {
    co_await respond(stream, version, http::status::method_not_allowed, "method not allowed\n");
    co_return std::nullopt;
  }
  if (!parser.is_done()) {
    co_await respond(stream, version, http::status::bad_request, "unexpected request body\n");
    co_return std::nullopt;
  }
  if (target.path == "/healthz") {
    if (srv.front().hub.accepting_joins()) co_await respond(stream, version, http::status::ok, "ok");
    else co_await respond(stream, version, http::status::service_unavailable, "room store unavailable\n");
    co_return std::nullopt;
  }
  if (target.path == "/metrics") {
    co_await respond(stream, version, http::status::ok, co_await all_metrics(srv),
                     "text/plain; version=0.0.4; charset=utf-8");
    co_return std::nullopt;
  }
  if (target.path != "/ws") {
    if (auto file = srv.site.find(target.path)) {
      co_await respond_page(stream, version, std::move(*file));
      co_return std::nullopt;
    }
    co_await respond(stream, version, http::status::not_found, "not found\n");
    co_return std::nullopt;
  }
  if (!websocket::is_upgrade(req)) {
    co_await respond(stream, version, http::status::upgrade_required, "websocket upgrade required\n");
    co_return std::nullopt;
  }
  if (!is_valid_websocket_key(req[http::field::sec_websocket_key])) {
    co_await respond(stream, version, http::status::bad_request, "bad Sec-WebSocket-Key\n");
    co_return std::nullopt;
  }
  co_return parser.release();
}

// The hub's answer to a join, given on the loop that owns the room. A
// refusal is sent as its HTTP status. From a trusted proxy, `addr` becomes
// the client it names.
template <class Stream>
awaitable<std::optional<JoinRequest>> decide_join(Server& srv, Shard& shard, Stream& stream,
                                                  const http::request<http::empty_body>& req, std::string& addr) {
  if (srv.stopping) {
    co_await respond(stream, req.version(), http::status::service_unavailable, "shutting down\n");
    co_return std::nullopt;
  }
  if (!srv.opts.trusted_proxies.empty()) {
    std::vector<std::string_view> forwarded;
    for (auto range = req.equal_range("X-Forwarded-For"); range.first != range.second; ++range.first)
      forwarded.push_back(range.first->value());
    addr = client_address(addr, forwarded, srv.opts.trusted_proxies);
  }
  Target target = split_target(req.target());
  auto verdict = co_await hub_answer<JoinVerdict>(
      shard.io, [&](auto done) { shard.hub.check_join(target.query, addr, Clock::now(), std::move(done)); });
  if (auto* rej = std::get_if<Rejection>(&verdict)) {
    co_await respond(stream, req.version(), static_cast<http::status>(rej->status), rej->reason + "\n");
    co_return std::nullopt;
  }
  co_return std::move(std::get<JoinRequest>(verdict));
}

void fill_member(Shard& shard, Conn& conn, JoinRequest&& join, std::string&& addr) {
  conn.id = shard.next_id++;
  conn.cid = make_cid();
  conn.did = std::move(join.did);
  conn.label = std::move(join.label);
  conn.room = std::move(join.room);
  conn.addr = std::move(addr);
}

// The one place a connection becomes a member of its room. `done` learns
// whether it got in; it is written so that the hub's answer may come later.
template <class Done>
void join_member(Server& srv, Shard& shard, const std::shared_ptr<Conn>& conn, Done done) {
  if (srv.stopping) {
    done(false);
    return;
  }
  shard.hub.join(conn, Clock::now(), [&srv, done = std::move(done)](bool joined) mutable { done(joined && !srv.stopping); });
}

// The wss path, all on one loop: the TLS handshake, the request, then
// Beast's WebSocket handshake on the same stream. Kept out of `serve_tls`
// so that its coroutine frame, with the parser and the answer bodies, is
// freed once the member is in.
awaitable<bool> admit_tls(Server& srv, Shard& shard, WsConn<websocket::stream<TlsStream>>& conn, std::string& addr) {
  auto& ws = conn.ws();
  auto& stream = ws.next_layer();
  beast::get_lowest_layer(ws).expires_after(srv.opts.handshake_timeout);
  auto [hec] = co_await stream.async_handshake(ssl::stream_base::server, use_tuple);
  if (hec) co_return false;
  beast::flat_buffer buf;
  auto req = co_await read_request(srv, stream, buf);
  if (!req) co_return false;
  auto join = co_await decide_join(srv, shard, stream, *req, addr);
  if (!join) co_return false;

  // From here the WebSocket's own time-outs apply; idle members are found
  // by Hub::tick, which also sends the pings.
  beast::get_lowest_layer(ws).expires_never();
  ws.set_option(websocket::stream_base::timeout{srv.opts.handshake_timeout, websocket::stream_base::none(), false});
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, "nimbra-relay"); }));
  ws.read_message_max(srv.opts.max_frame_bytes);
  ws.auto_fragment(false);
  auto* raw = &conn;
  ws.control_callback([raw](websocket::frame_type kind, beast::string_view) {
    raw->last_rx = Clock::now();
    if (kind == websocket::frame_type::close) raw->on_peer_close(raw->ws().reason().code);
  });

  auto [ec] = co_await ws.async_accept(*req, use_tuple);
  if (ec) co_return false;
  fill_member(shard, conn, std::move(*join), std::move(addr));
  co_return true;
}

awaitable<void> serve_tls(Server& srv, HandshakeSlot slot, std::string addr, tcp::socket sock) {
  Shard& shard = srv.front();
  auto conn = std::make_shared<WsConn<websocket::stream<TlsStream>>>(std::move(sock), *srv.tls);
  bool admitted = co_await admit_tls(srv, shard, *conn, addr);
  slot.release();
  if (!admitted) co_return;
  join_member(srv, shard, conn, [conn, &shard](bool joined) {
    if (joined) {
      conn->start_reading(shard.hub);
      return;
    }
    conn->ws().async_close(websocket::close_reason(static_cast<websocket::close_code>(CloseTryAgain), "try again"),
                           [conn](beast::error_code) {});
  });
}

// The answer that completes the WebSocket handshake, or the refusal of a
// handshake that does not qualify (as Beast would answer it).
std::optional<std::string> handshake_refusal(const http::request<http::empty_body>& req, http::status& status,
                                             std::string& extra_header) {
  if (req.version() != 11) {
    status = http::status::bad_request;
    return "HTTP/1.1 required\n";
  }
  if (req.find(http::field::host) == req.end()) {
    status = http::status::bad_request;
    return "Host missing\n";
  }
  auto v = req.find(http::field::sec_websocket_version);
  if (v == req.end()) {
    status = http::status::bad_request;
    return "Sec-WebSocket-Version missing\n";
  }
  if (v->value() != "13") {
    status = http::status::upgrade_required;
    extra_header = "13";
    return "WebSocket version 13 required\n";
  }
  return std::nullopt;
}

std::string switching_protocols(std::string_view key) {
  websocket::detail::sec_ws_accept_type accept;
  websocket::detail::make_sec_ws_accept(accept, key);
  std::string res =
      "HTTP/1.1 101 Switching Protocols\r\n"
      "Upgrade: websocket\r\n"
      "Connection: upgrade\r\n"
      "Sec-WebSocket-Accept: ";
  res.append(accept.data(), accept.size());
  res += "\r\nServer: nimbra-relay\r\n\r\n";
  return res;
}

// A socket between loops: the descriptor leaves one io_context and joins
// another, so its operations then run on the new loop only.
struct LooseSocket {
  tcp protocol = tcp::v4();
  tcp::socket::native_handle_type fd = -1;
};

template <class Socket>
std::optional<LooseSocket> loosen(Socket& s) {
  beast::error_code ec;
  auto protocol = s.local_endpoint(ec).protocol();
  if (ec) return std::nullopt;
  auto fd = s.release(ec);
  if (ec) return std::nullopt;
  return LooseSocket{protocol, fd};
}

template <class Socket>
bool adopt(Socket& s, const LooseSocket& loose) {
  beast::error_code ec;
  s.assign(loose.protocol, loose.fd, ec);
  if (ec) ::close(loose.fd);
  return !ec;
}

// The plain path, second half, on the loop that owns the room: the join is
// decided, the handshake answered, and the bare socket moves into a
// WsMember; this frame, with the request, the stream's timers and the
// answer, is then freed.
awaitable<void> join_plain(Server& srv, Shard& shard, HandshakeSlot slot, std::string addr, LooseSocket loose,
                           http::request<http::empty_body> req, std::string early) {
  PlainStream stream(shard.io);
  if (!adopt(stream.socket(), loose)) co_return;
  stream.expires_after(srv.opts.handshake_timeout);
  auto join = co_await decide_join(srv, shard, stream, req, addr);
  if (!join) co_return;
  http::status refusal{};
  std::string version_header;
  if (auto body = handshake_refusal(req, refusal, version_header)) {
    http::response<http::string_body> res{refusal, req.version()};
    res.set(http::field::server, "nimbra-relay");
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    if (!version_header.empty()) res.set(http::field::sec_websocket_version, version_header);
    res.keep_alive(false);
    res.body() = std::move(*body);
    res.prepare_payload();
    co_await http::async_write(stream, res, use_tuple);
    co_await finish_http(stream);
    co_return;
  }
  std::string answer = switching_protocols(req[http::field::sec_websocket_key]);
  auto [wec, written] = co_await net::async_write(stream, net::buffer(answer), use_tuple);
  if (wec) co_return;
  slot.release();

  stream.expires_never();
  auto moved = loosen(stream.socket());
  if (!moved) co_return;
  auto member = std::make_shared<WsMember>(moved->fd, shard.members, srv.opts.max_frame_bytes,
                                           srv.opts.handshake_timeout);
  fill_member(shard, *member, std::move(*join), std::move(addr));
  join_member(srv, shard, member, [&srv, &shard, member, early = std::move(early)](bool joined) mutable {
    if (!joined) {
      // Not a member: nothing it sends may reach the hub's rooms.
      member->closing = true;
      member->close(CloseTryAgain, "try again", srv.opts.handshake_timeout);
    }
    member->start(shard.hub, std::move(early));
  });
}

// The plain path, first half, on the accepting loop: the request is read
// and answered unless it asks to join; a join goes to its room's loop.
awaitable<void> serve_plain(Server& srv, HandshakeSlot slot, std::string addr, tcp::socket sock) {
  PlainStream stream(std::move(sock));
  stream.expires_after(srv.opts.handshake_timeout);
  beast::flat_buffer buf;
  auto req = co_await read_request(srv, stream, buf);
  if (!req) co_return;
  Shard& owner = srv.owner_of(req->target());
  stream.expires_never();
  auto loose = loosen(stream.socket());
  if (!loose) co_return;
  auto data = buf.cdata();
  std::string early(static_cast<const char*>(data.data()), data.size());
  net::co_spawn(owner.io,
                join_plain(srv, owner, std::move(slot), std::move(addr), *loose, std::move(*req), std::move(early)),
                report_exception);
}

// Lines about a condition that repeats// Lines about a condition that repeats many times a second (the accept
// retry) are written at most once per interval, with a count of the rest.
class LogThrottle {
 public:
  explicit LogThrottle(Clock::duration interval) : interval_(interval) {}
  void line(const std::string& text, Clock::time_point now) {
    if (logged_ && now - last_ < interval_) {
      ++held_;
      return;
    }
    std::string out = text;
    if (held_ > 0) out += " (" + std::to_string(held_) + " more since the last report)";
    log_line(out);
    logged_ = true;
    last_ = now;
    held_ = 0;
  }

 private:
  Clock::duration interval_;
  Clock::time_point last_{};
  bool logged_ = false;
  std::uint64_t held_ = 0;
};

awaitable<void> accept_loop(Server& srv, tcp::acceptor& acceptor) {
  net::steady_timer backoff(srv.front().io);
  LogThrottle accept_failures(std::chrono::seconds(10));
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(use_tuple);
    if (srv.stopping || ec == net::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors or similar: pause instead of spinning.
      accept_failures.line("accept failed " + ec.message(), Clock::now());
      backoff.expires_after(std::chrono::milliseconds(100));
      co_await backoff.async_wait(use_tuple);
      continue;
    }
    beast::error_code ignored;
    auto ep = sock.remote_endpoint(ignored);
    std::string addr = ignored ? std::string("unknown") : ep.address().to_string();
    // A load balancer carries everyone's handshakes, so it is not held to
    // one address's share; it has limits of its own.
    bool proxy = is_trusted_proxy(addr, srv.opts.trusted_proxies);
    if (!proxy && !srv.handshakes->try_take(addr)) {
      // Closed before any work is spent on it; the handshakes this address
      // already has in progress keep their descriptors.
      sock.close(ignored);
      continue;
    }
    HandshakeSlot slot(proxy ? nullptr : srv.handshakes, addr);
    sock.set_option(tcp::no_delay(true), ignored);
    auto& io = srv.front().io;
    if (srv.tls)
      net::co_spawn(io, serve_tls(srv, std::move(slot), std::move(addr), std::move(sock)), report_exception);
    else
      net::co_spawn(io, serve_plain(srv, std::move(slot), std::move(addr), std::move(sock)), report_exception);
  }
}

awaitable<void> ticker(const Options& opts, Shard& shard) {
  auto shortest = std::min(opts.ping_interval, opts.idle_timeout);
  auto period = std::clamp<std::chrono::milliseconds>(shortest / 8, std::chrono::milliseconds(5),
                                                      std::chrono::milliseconds(1000));
  net::steady_timer timer(shard.io);
  std::size_t members_at_trim = 0;
  for (;;) {
    timer.expires_after(period);
    co_await timer.async_wait(use_tuple);
    shard.hub.tick(Clock::now());
    // Every handshake leaves parser and answer buffers freed between the
    // blocks of members that stay; after a wave of joins or leaves, hand
    // those whole free pages back so resident memory follows the members.
    std::size_t members = shard.hub.connection_count();
    std::size_t change = members > members_at_trim ? members - members_at_trim : members_at_trim - members;
    if (change >= 64) {
      malloc_trim(0);
      members_at_trim = members;
    }
  }
}

// Closes every member of one loop with 1001, then gives the closing
// handshakes a moment before the loop stops.
awaitable<void> drain(Shard& shard) {
  shard.hub.shutdown(Clock::now());
  net::steady_timer timer(shard.io);
  auto deadline = Clock::now() + std::chrono::seconds(3);
  while (shard.hub.connection_count() > 0 && Clock::now() < deadline) {
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(use_tuple);
  }
  shard.io.stop();
}

std::string endpoint_text(const tcp::endpoint& ep) {
  auto a = ep.address();
  std::string host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  return host + ":" + std::to_string(ep.port());
}

}  // namespace

int run_server(const Options& opts) {
  std::signal(SIGPIPE, SIG_IGN);
  Server srv(opts);
  // wss connections stay on one loop: a TLS session cannot move between
  // loops once its handshake has read from the socket (OpenSSL and Asio
  // may both hold bytes of it), and which loop owns the room is only known
  // after that. Terminating TLS in front of the relay uses every core.
  std::size_t loops = opts.threads > 0 ? opts.threads : std::max(1u, std::thread::hardware_concurrency());
  if (!opts.tls_cert.empty()) loops = 1;
  for (std::size_t i = 0; i < loops; ++i) srv.shards.push_back(std::make_unique<Shard>(opts, srv.addr_limiter));
  net::io_context& io = srv.front().io;
  switch (opts.web) {
    case WebSource::Builtin: srv.site = Site::builtin(embedded_page()); break;
    case WebSource::Off: srv.site = Site::off(); break;
    case WebSource::Folder: {
      std::error_code fec;
      if (!std::filesystem::is_directory(opts.web_root, fec)) {
        std::fprintf(stderr, "cannot serve the page from %s: not a folder\n", opts.web_root.c_str());
        return 1;
      }
      srv.site = Site::folder(opts.web_root);
      break;
    }
  }

  if (!opts.tls_cert.empty()) {
    srv.tls.emplace(ssl::context::tls_server);
    boost::system::error_code ec;
    srv.tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                         ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1, ec);
    srv.tls->use_certificate_chain_file(opts.tls_cert, ec);
    if (ec) {
      std::fprintf(stderr, "cannot load certificate %s: %s\n", opts.tls_cert.c_str(), ec.message().c_str());
      return 1;
    }
    srv.tls->use_private_key_file(opts.tls_key, ssl::context::pem, ec);
    if (ec) {
      std::fprintf(stderr, "cannot load key %s: %s\n", opts.tls_key.c_str(), ec.message().c_str());
      return 1;
    }
  }

  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  tcp::endpoint ep;
  auto address = net::ip::make_address(opts.listen_host, ec);
  if (ec) {
    tcp::resolver resolver(io);
    auto results = resolver.resolve(opts.listen_host, std::to_string(opts.listen_port), ec);
    if (ec || results.empty()) {
      std::fprintf(stderr, "cannot resolve %s\n", opts.listen_host.c_str());
      return 1;
    }
    ep = results.begin()->endpoint();
  } else {
    ep = tcp::endpoint(address, opts.listen_port);
  }
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "cannot listen on %s:%u: %s\n", opts.listen_host.c_str(), opts.listen_port,
                 ec.message().c_str());
    return 1;
  }
  log_line("listening on " + endpoint_text(acceptor.local_endpoint()));

  net::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& sec, int) {
    if (sec) return;
    log_line("shutting down");
    srv.stopping = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    for (auto& shard : srv.shards) net::co_spawn(shard->io, drain(*shard), report_exception);
  });

  net::co_spawn(io, accept_loop(srv, acceptor), report_exception);
  for (auto& shard : srv.shards) net::co_spawn(shard->io, ticker(opts, *shard), report_exception);
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < srv.shards.size(); ++i) threads.emplace_back([&srv, i] { srv.shards[i]->io.run(); });
  io.run();
  for (auto& t : threads) t.join();
  log_line("stopped");
  return 0;
}

}  // namespace nimbra::relay
