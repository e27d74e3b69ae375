#pragma once
// WebSocket framing on the relay's side of an established member: reading
// the frames a client sends and writing the few kinds the relay sends. Pure
// byte handling with no socket, so every rule can be tested frame by frame
// and fuzzed.
//
// A member that is silent costs only what is declared here: no read buffer
// is held between frames. Bytes of a frame that has not fully arrived and
// the pieces of a fragmented message are the only things kept.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nimbra::relay {

enum class Opcode : std::uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

// Close codes the relay sends when a client breaks the framing rules.
inline constexpr std::uint16_t CloseProtocolError = 1002;
inline constexpr std::uint16_t CloseBadPayload = 1007;
inline constexpr std::uint16_t CloseTooBig = 1009;
// What a close frame without a code stands for (never sent).
inline constexpr std::uint16_t CloseNoStatus = 1005;

// Whether an endpoint may put `code` into a close frame.
[[nodiscard]] bool is_sendable_close_code(std::uint16_t code);

// Receives what FrameReader::feed finds, in order.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // A whole message; text has been checked to be UTF-8.
  virtual void on_message(Opcode kind, std::string_view payload) = 0;
  virtual void on_ping(std::string_view payload) = 0;
  virtual void on_pong() = 0;
  // The peer's close frame: its code (CloseNoStatus when it carried none).
  virtual void on_close(std::uint16_t code) = 0;
};

class FrameReader {
 public:
  enum class Status {
    More,    // everything fed was used; more may follow
    Closed,  // a close frame arrived; nothing after it was looked at
    Failed,  // the client broke a rule; close with fail_code()
  };

  // `max_message` bounds a message's payload, all its fragments together.
  explicit FrameReader(std::size_t max_message) : max_message_(max_message) {}

  // Takes the bytes that arrived (unmasking them where they lie) and hands
  // each complete message and control frame to the sink. Once Closed or
  // Failed, later calls do nothing and return the same status.
  Status feed(std::span<char> bytes, FrameSink& sink);

  [[nodiscard]] std::uint16_t fail_code() const { return fail_code_; }
  // Bytes kept for later: an incomplete frame plus a fragmented message.
  [[nodiscard]] std::size_t held_bytes() const { return pending_.size() + message_.size(); }

 private:
  // Handles the frames at the start of `data`; returns how many bytes were
  // used, leaving an incomplete frame at the end.
  std::size_t parse(std::span<char> data, FrameSink& sink);
  std::size_t fail(std::uint16_t code);

  std::size_t max_message_;
  std::string pending_;  // the start of a frame whose rest has not arrived
  std::string message_;  // fragments of a message not finished yet
  Opcode message_kind_ = Opcode::Continuation;  // Continuation: none in progress
  Status status_ = Status::More;
  std::uint16_t fail_code_ = 0;
};

// Largest header the relay writes (no mask: 2 + 8 bytes).
inline constexpr std::size_t MaxFrameHeader = 10;

// Writes the header of one unmasked, final frame into `out`; returns its size.
std::size_t write_frame_header(Opcode kind, std::uint64_t payload_size, std::uint8_t* out);

// The payload of a close frame: the code, then the reason cut to what fits
// a control frame.
[[nodiscard]] std::string close_payload(std::uint16_t code, std::string_view reason);

// A whole frame, for the rare frames that are not on the forwarding path.
[[nodiscard]] std::string make_frame(Opcode kind, std::string_view payload);

}  // namespace nimbra::relay
