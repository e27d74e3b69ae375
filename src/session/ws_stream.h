// A WebSocket client connection to the relay, behind an interface so that
// only one translation unit compiles Beast. All calls come from the
// executor that connected it (the session's strand).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "session/ws_error.h"

namespace nimbra::session {

struct WsFrame {
  enum class Kind { Text, Binary, Close, End, Error };
  Kind kind = Kind::End;
  std::string text;                 // Text and Binary: the payload
  std::uint16_t close_code = 1005;  // Close: 1005 when the frame carried none
  WsError error;                    // Error: what went wrong
};

class WsStream {
 public:
  virtual ~WsStream() = default;
  // At most one read at a time; a write or close may overlap it.
  virtual boost::asio::awaitable<WsFrame> read() = 0;
  // Called for each ping or pong frame seen by a pending read (pings are
  // answered by the stream itself).
  virtual void set_on_control(std::function<void()> on_control) = 0;
  virtual boost::asio::awaitable<bool> write_text(std::string_view text) = 0;
  // Sends a close frame without payload and waits, for a bounded time, for
  // the relay's answer; errors are ignored.
  virtual boost::asio::awaitable<void> close() = 0;
  // Drops the socket; a pending read ends with an error.
  virtual void abort() = 0;
};

struct WsConnectResult {
  std::shared_ptr<WsStream> stream;  // null on failure
  WsError error;                     // on failure
};

// Bounds our own close handshake, so a relay that never answers cannot keep
// a finished connection around.
inline constexpr std::chrono::seconds CloseWait{5};

// Largest message taken from the relay; a larger one fails the connection.
inline constexpr std::size_t MaxFrameBytes = 16 * 1024 * 1024;

inline constexpr std::chrono::steady_clock::duration NoConnectLimit = std::chrono::steady_clock::duration::max();

// "ws://" over TCP, "wss://" over TLS checked against the system trust store
// plus `extra_ca_file` when not empty. Name lookup, TCP, TLS and the upgrade
// together get `limit` (loading the trust store, local work, does not count);
// beyond it the attempt fails with class TimedOut ("connect timed out").
boost::asio::awaitable<WsConnectResult> connect_websocket(std::string url, std::string extra_ca_file,
                                                          std::chrono::steady_clock::duration limit = NoConnectLimit);

}  // namespace nimbra::session
