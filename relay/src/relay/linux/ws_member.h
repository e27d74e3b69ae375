#pragma once
// A member's connection once its WebSocket handshake is done, over a plain
// TCP socket. It holds no read buffer and no timer while idle: its socket
// sits in its loop's readiness set, bytes are read into a buffer the loop
// shares among all its members, and only an unfinished frame is kept.
// What the hub sends is queued and written in one gather write per member
// once the loop has read everything that was ready.

#include <sys/uio.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "relay/hub.h"
#include "relay/ring_queue.h"
#include "relay/ws_frame.h"

namespace nimbra::relay {

class WsMember;

// What the members of one event loop share: the read buffer, the list of
// members with output waiting, and one epoll set with their sockets. The
// set is level-triggered and registered once per member, and the loop
// waits on the set as a whole: a wake-up that finds many members readable
// costs one re-arm, not one per member.
class MemberLoop {
 public:
  MemberLoop(boost::asio::io_context& io, LogSink log);
  ~MemberLoop();
  MemberLoop(const MemberLoop&) = delete;
  MemberLoop& operator=(const MemberLoop&) = delete;
  boost::asio::io_context& io() { return io_; }

  // Writes out every member that has something queued. Runs after each
  // batch of reads, and from a posted task for output queued elsewhere
  // (ticks, joins).
  void flush();

 private:
  friend class WsMember;
  void mark_dirty(std::shared_ptr<WsMember> member);
  bool watch(const std::shared_ptr<WsMember>& member);
  void want_write(WsMember& member, bool on);
  void unwatch(WsMember& member);
  void wait();
  void poll();

  boost::asio::io_context& io_;
  LogSink log_;
  int epoll_fd_ = -1;
  boost::asio::posix::stream_descriptor ready_;
  bool waiting_ = false;
  std::uint64_t next_key_ = 1;
  std::unordered_map<std::uint64_t, std::shared_ptr<WsMember>> watched_;
  std::vector<char> scratch_;
  std::vector<iovec> gather_;
  std::vector<std::shared_ptr<WsMember>> dirty_;
  std::vector<std::shared_ptr<WsMember>> flushing_;
  bool flush_posted_ = false;
};

class WsMember final : public Conn, public FrameSink, public std::enable_shared_from_this<WsMember> {
 public:
  // Takes over `fd`, a connected TCP socket. `teardown_wait` bounds the end
  // of a connection after both close frames (or a refusal) went out: how
  // long the peer gets to close its side.
  WsMember(int fd, MemberLoop& loop, std::size_t max_message, std::chrono::milliseconds teardown_wait);
  ~WsMember() override;

  // Starts reading. `early` holds bytes the client sent right behind its
  // HTTP request, already read along with it.
  void start(Hub& hub, std::string early);

  void send(std::shared_ptr<const std::string> text) override;
  void send_ping() override;
  void close(std::uint16_t code, std::string_view reason, std::chrono::milliseconds answer_wait) override;
  void abort() override;
  [[nodiscard]] std::size_t queued_bytes() const override { return queued_; }

  void on_message(Opcode kind, std::string_view payload) override;
  void on_ping(std::string_view payload) override;
  void on_pong() override;
  void on_close(std::uint16_t code) override;

 private:
  friend class MemberLoop;
  enum class Out : std::uint8_t { Text, Control, Close };
  struct OutFrame {
    std::shared_ptr<const std::string> data;
    std::uint8_t header[MaxFrameHeader] = {};
    std::uint8_t header_size = 0;
    Out kind = Out::Text;
  };

  void on_readable();
  void on_writable();
  void take(std::span<char> bytes);
  void drop_unsent();
  void queue(OutFrame frame);
  void queue_close(std::uint16_t code, std::string_view reason);
  void write_out();
  void close_sent();
  void teardown();
  void start_timer(std::chrono::milliseconds wait);
  void shut();
  void end(std::uint16_t code);

  int fd_;
  MemberLoop& loop_;
  Hub* hub_ = nullptr;
  std::uint64_t key_ = 0;  // its entry in the loop's readiness set
  FrameReader reader_;
  RingQueue<OutFrame> out_;
  std::size_t written_of_front_ = 0;  // bytes of the first queued frame already out
  std::size_t queued_ = 0;            // text bytes waiting, for the slow-reader rule
  // Only a closing connection has a timer.
  std::unique_ptr<boost::asio::steady_timer> timer_;
  std::chrono::milliseconds answer_wait_{};
  std::chrono::milliseconds teardown_wait_;
  Clock::time_point now_{};
  bool dirty_ = false;          // listed with the loop for the next flush
  bool write_waiting_ = false;  // the socket was full; waiting for room
  bool close_queued_ = false;   // our close frame is queued: nothing may follow it
  bool close_out_ = false;      // ...and fully written
  bool peer_closed_ = false;    // the peer's close arrived, or it broke the rules
  bool draining_ = false;       // both sides closed: reading only to see the peer's end
  bool shut_ = false;           // socket closed
  bool left_ = false;           // the hub was told the member left
};

}  // namespace nimbra::relay
