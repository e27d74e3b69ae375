#pragma once
// One hiredis connection driven by an Asio event loop.
//
// Why hiredis: it is maintained, packaged by Debian (libhiredis-dev), and
// its async API never blocks; it only asks to be told when its socket is
// readable or writable. Boost.Redis, the Asio-native client, arrives with
// Boost 1.84, newer than the 1.81 we build with. The glue is small: the
// socket hiredis opened is watched through a non-owning
// posix::stream_descriptor, and readiness is handed back to hiredis.
// hiredis owns the descriptor and closes it itself, so the Asio object only
// ever releases it.
//
// Everything runs on the loop's one thread. A link is freed only from a
// handler of our own, never from inside one of hiredis's callbacks, where
// hiredis still uses the context after the callback returns.

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace nimbra::relay {

class RedisLink : public std::enable_shared_from_this<RedisLink> {
 public:
  // Called with the reply, or with nullptr when the link went away first.
  using ReplyFn = std::function<void(redisReply*)>;

  explicit RedisLink(boost::asio::io_context& io) : sd_(io) {}
  RedisLink(const RedisLink&) = delete;
  RedisLink& operator=(const RedisLink&) = delete;
  ~RedisLink() { close(true); }

  // Starts connecting. `on_connect(true)` once the connection stands,
  // `on_connect(false)` if it could not be made; `on_drop` when a standing
  // connection ends without close(). False when hiredis could not even
  // start; error() says why.
  bool start(const std::string& host, std::uint16_t port, std::function<void(bool)> on_connect,
             std::function<void()> on_drop) {
    on_connect_ = std::move(on_connect);
    on_drop_ = std::move(on_drop);
    ac_ = redisAsyncConnect(host.c_str(), port);
    if (!ac_) {
      error_ = "out of memory";
      return false;
    }
    if (ac_->err) {
      error_ = ac_->errstr;
      redisAsyncFree(ac_);
      ac_ = nullptr;
      return false;
    }
    ac_->data = this;
    boost::system::error_code ec;
    sd_.assign(ac_->c.fd, ec);
    if (ec) {
      error_ = ec.message();
      close(true);
      return false;
    }
    ac_->ev.data = this;
    ac_->ev.addRead = [](void* p) { static_cast<RedisLink*>(p)->want(true, true); };
    ac_->ev.delRead = [](void* p) { static_cast<RedisLink*>(p)->want(true, false); };
    ac_->ev.addWrite = [](void* p) { static_cast<RedisLink*>(p)->want(false, true); };
    ac_->ev.delWrite = [](void* p) { static_cast<RedisLink*>(p)->want(false, false); };
    ac_->ev.cleanup = [](void* p) { static_cast<RedisLink*>(p)->on_cleanup(); };
    // Set last: hiredis learns the connect finished from the first write
    // readiness, which it asks for here.
    redisAsyncSetConnectCallback(ac_, [](const redisAsyncContext* ac, int status) {
      auto* self = static_cast<RedisLink*>(ac->data);
      if (status != REDIS_OK) self->error_ = ac->errstr ? ac->errstr : "connect failed";
      else self->connected_ = true;
      if (self->on_connect_) self->on_connect_(status == REDIS_OK);
    });
    redisAsyncSetDisconnectCallback(ac_, [](const redisAsyncContext* ac, int status) {
      auto* self = static_cast<RedisLink*>(ac->data);
      if (status != REDIS_OK) self->error_ = ac->errstr ? ac->errstr : "connection lost";
      else self->error_ = "connection closed";
      self->connected_ = false;
      if (!self->silent_ && self->on_drop_) self->on_drop_();
    });
    return true;
  }

  // Queues one command. False (and `done` not called) when the link is
  // gone; otherwise `done`, if set, is called exactly once.
  bool command(const std::vector<std::string>& args, ReplyFn done) {
    if (!ac_) return false;
    std::vector<const char*> argv;
    std::vector<std::size_t> lens;
    argv.reserve(args.size());
    lens.reserve(args.size());
    for (const auto& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    ReplyFn* held = done ? new ReplyFn(std::move(done)) : nullptr;
    int rc = redisAsyncCommandArgv(ac_, held ? &RedisLink::on_reply : nullptr, held, static_cast<int>(args.size()),
                                   argv.data(), lens.data());
    if (rc != REDIS_OK) {
      delete held;
      return false;
    }
    return true;
  }

  // Subscribes to one channel; `on_message` gets every reply on it (the
  // subscribe confirmation first), and nothing once the link is closed.
  bool subscribe(const std::string& channel, std::function<void(redisReply*)> on_message) {
    if (!ac_) return false;
    on_message_ = std::move(on_message);
    const char* argv[] = {"SUBSCRIBE", channel.data()};
    std::size_t lens[] = {9, channel.size()};
    return redisAsyncCommandArgv(ac_, &RedisLink::on_sub_reply, nullptr, 2, argv, lens) == REDIS_OK;
  }

  // Frees the connection. Replies still owed are answered with nullptr,
  // unless `silent`, when nobody is left to hear them.
  void close(bool silent) {
    if (!ac_) return;
    silent_ = silent;
    redisAsyncContext* ac = ac_;
    redisAsyncFree(ac);  // calls on_cleanup, which forgets ac_
    ac_ = nullptr;
  }

  [[nodiscard]] bool connected() const { return ac_ && connected_; }
  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  static void on_reply(redisAsyncContext* ac, void* reply, void* priv) {
    std::unique_ptr<ReplyFn> done(static_cast<ReplyFn*>(priv));
    auto* self = static_cast<RedisLink*>(ac->data);
    if (self->silent_) return;
    (*done)(static_cast<redisReply*>(reply));
  }

  static void on_sub_reply(redisAsyncContext* ac, void* reply, void*) {
    auto* self = static_cast<RedisLink*>(ac->data);
    if (self->silent_ || !reply || !self->on_message_) return;
    self->on_message_(static_cast<redisReply*>(reply));
  }

  void want(bool read, bool on) {
    (read ? want_read_ : want_write_) = on;
    if (on) arm(read);
  }

  // One wait per direction at a time; it stays armed while hiredis wants
  // that direction.
  void arm(bool read) {
    bool& armed = read ? read_armed_ : write_armed_;
    if (armed || !ac_) return;
    armed = true;
    auto kind = read ? boost::asio::posix::descriptor_base::wait_read : boost::asio::posix::descriptor_base::wait_write;
    sd_.async_wait(kind, [self = shared_from_this(), read](const boost::system::error_code& ec) {
      (read ? self->read_armed_ : self->write_armed_) = false;
      if (ec || !self->ac_) return;
      if (!(read ? self->want_read_ : self->want_write_)) return;
      if (read) redisAsyncHandleRead(self->ac_);
      else redisAsyncHandleWrite(self->ac_);
      if (self->ac_ && (read ? self->want_read_ : self->want_write_)) self->arm(read);
    });
  }

  // hiredis is about to free the context and close its descriptor.
  void on_cleanup() {
    ac_ = nullptr;
    want_read_ = want_write_ = false;
    connected_ = false;
    // Release, never close: the descriptor is hiredis's. Pending waits end
    // with operation_aborted.
    if (sd_.is_open()) sd_.release();
  }

  redisAsyncContext* ac_ = nullptr;
  boost::asio::posix::stream_descriptor sd_;
  std::function<void(bool)> on_connect_;
  std::function<void()> on_drop_;
  std::function<void(redisReply*)> on_message_;
  std::string error_;
  bool want_read_ = false;
  bool want_write_ = false;
  bool read_armed_ = false;
  bool write_armed_ = false;
  bool connected_ = false;
  bool silent_ = false;
};

}  // namespace nimbra::relay
