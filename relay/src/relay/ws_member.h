#pragma once
// A member's connection once its WebSocket handshake is done, over a plain
// TCP socket. It holds no read buffer and no timer while idle: it waits for
// the socket to become readable, reads into a buffer its event loop shares
// among all its members, and keeps only the bytes of an unfinished frame.
// What the hub sends is queued and written in one gather write per member
// once the loop is done with the current batch of work.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "relay/hub.h"
#include "relay/ring_queue.h"
#include "relay/ws_frame.h"

namespace nimbra::relay {

class WsMember;

// What the members of one event loop share: the read buffer and the list
// of members with output waiting to be written.
class MemberLoop {
 public:
  MemberLoop(boost::asio::io_context& io, LogSink log);
  boost::asio::io_context& io() { return io_; }

  // Writes out every member that has something queued. Runs after each read
  // batch, and from a posted task for output queued elsewhere (ticks, joins).
  void flush();

 private:
  friend class WsMember;
  void mark_dirty(std::shared_ptr<WsMember> member);

  boost::asio::io_context& io_;
  LogSink log_;
  std::vector<char> scratch_;
  std::vector<boost::asio::const_buffer> gather_;
  std::vector<std::shared_ptr<WsMember>> dirty_;
  std::vector<std::shared_ptr<WsMember>> flushing_;
  bool flush_posted_ = false;
};

class WsMember final : public Conn, public FrameSink, public std::enable_shared_from_this<WsMember> {
 public:
  using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

  // `teardown_wait` bounds the end of a connection after both close frames
  // (or a refusal) went out: how long the peer gets to close its side.
  WsMember(Socket socket, MemberLoop& loop, std::size_t max_message, std::chrono::milliseconds teardown_wait);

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

  void wait_readable();
  void on_readable();
  void take(std::span<char> bytes);
  void drop_unsent();
  void queue(OutFrame frame);
  void queue_close(std::uint16_t code, std::string_view reason);
  void write_out();
  void wait_writable();
  void close_sent();
  void teardown();
  void start_timer(std::chrono::milliseconds wait);
  void shut();
  void end(std::uint16_t code);

  Socket socket_;
  MemberLoop& loop_;
  Hub* hub_ = nullptr;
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
