// What one connection does with each envelope it receives, apart from the
// socket: it updates the connection's tables, writes log lines, posts events
// and returns the frames to send. The connection loop performs the sends.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/exchange.h"
#include "session/session.h"

namespace nimbra::session {

using LogSink = std::function<void(std::string_view)>;
// Receives events without the session id; the caller stamps it.
using EventSink = std::function<void(SessionEvent)>;

inline constexpr std::string_view StatusConnecting = "connecting\u2026";
inline constexpr std::string_view StatusReconnecting = "reconnecting\u2026";
// A relay's own error text is shown clipped to this many bytes.
inline constexpr std::size_t MaxStatusBytes = 300;
inline constexpr std::string_view StatusOpenFailedHint =
    "a message could not be opened \u2014 same code on both devices?";

// Per-connection state, created when the socket opens.
struct ConnectionState {
  SessionTables tables;
  bool joined = false;
  std::uint32_t failed_opens = 0;
};

// Who we are in the room: the pairing code as stored, our device id, the room.
struct RoomIdentity {
  std::string code;
  std::string did;
  std::string room;
};

struct EnvelopeActions {
  std::vector<std::string> sends;     // envelopes; their send errors are ignored
  std::optional<std::string> terminal;  // send a close frame, then end for good
};

EnvelopeActions handle_envelope(ConnectionState& state, std::string_view frame, const RoomIdentity& me,
                                const LogSink& log, const EventSink& post);

std::string status_line(const SessionTables& tables);

// A Status event carrying `text`; the session id is stamped on when posted.
SessionEvent status_event(std::string text);

}  // namespace nimbra::session
