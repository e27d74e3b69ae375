// The relay's wire protocol as both ends spell it: the join query, the
// envelope types and the close codes. The relay, the host's session and
// nimbra-send all take their names from here, so a peer can never drift
// from the relay by one letter. Header only, no dependencies.
#pragma once

#include <cstdint>
#include <string_view>

namespace nimbra::wire {

// GET /ws?room=R&did=D&label=L
inline constexpr std::string_view QueryRoom = "room";
inline constexpr std::string_view QueryDid = "did";
inline constexpr std::string_view QueryLabel = "label";

// Values of an envelope's "type".
// Sent by members to each other through the relay:
inline constexpr std::string_view TypePake = "pake";
inline constexpr std::string_view TypeText = "text";
// Sent by members to the relay itself:
inline constexpr std::string_view TypePing = "ping";
inline constexpr std::string_view TypeRemove = "remove";
inline constexpr std::string_view TypeExpire = "expire";
// Written by the relay only:
inline constexpr std::string_view TypePong = "pong";
inline constexpr std::string_view TypeJoined = "joined";
inline constexpr std::string_view TypePresence = "presence";
inline constexpr std::string_view TypeError = "error";

// The heartbeat pair, byte for byte.
inline constexpr std::string_view PingEnvelope = R"({"type":"ping"})";
inline constexpr std::string_view PongEnvelope = R"({"type":"pong"})";

// Close codes the relay sends.
inline constexpr std::uint16_t CloseGoingAway = 1001;
inline constexpr std::uint16_t ClosePolicy = 1008;
inline constexpr std::uint16_t CloseTryAgain = 1013;
// A membership that ended for good. The relay closes with the code and the
// name as the close reason; an "error" envelope may carry the same name in
// its "code" member.
inline constexpr std::uint16_t CloseTookOver = 4001;
inline constexpr std::uint16_t CloseRemoved = 4002;
inline constexpr std::uint16_t CloseExpired = 4003;
inline constexpr std::string_view EndTookOver = "tookover";
inline constexpr std::string_view EndRemoved = "removed";
inline constexpr std::string_view EndExpired = "expired";

}  // namespace nimbra::wire
