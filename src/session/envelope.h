// Everything that crosses the relay connection as text: the connect URL, the
// envelopes the host writes, reading members of the ones it receives, and
// the classification of connection errors for the log. No I/O here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "session/ws_error.h"
#include "wire/relay_protocol.h"

namespace nimbra::session {

// Percent-encodes every byte except ASCII letters, digits and "-._~".
std::string encode_label(std::string_view label);
// The stored relay URL is never rewritten: the query is appended as is, so a
// URL that already holds a query gets a second "?".
std::string connect_url(std::string_view relay_url, std::string_view room, std::string_view did,
                        std::string_view label);

// "net" (refused or reset), "locked" (upgrade answered 403), "dead" (410),
// "full" (409) or "other", for the log and for nimbra-send.
std::string error_kind(const WsError& error);

using wire::PingEnvelope;
std::string pake_envelope(std::string_view msg, std::string_view to);
// What a sending device puts on the wire for one sealed text.
std::string text_envelope(std::string_view blob, std::uint32_t n, std::string_view to);

// Reasons shown when the relay ends a membership for good.
std::optional<std::string> close_code_reason(std::uint16_t code);
std::optional<std::string> error_code_reason(std::string_view code);

// Nothing when the frame is not JSON; any JSON value otherwise (a non-object
// simply has no members).
std::optional<boost::json::value> parse_envelope(std::string_view frame);
// A member that is absent or of another JSON type counts as absent.
std::optional<std::string> string_member(const boost::json::value& envelope, std::string_view name);
std::string string_member_or_empty(const boost::json::value& envelope, std::string_view name);
// Low 32 bits of a non-negative integer; anything else gives 4294967295.
std::uint32_t counter_member(const boost::json::value& envelope, std::string_view name);

// Number of Unicode scalar values of valid UTF-8 text.
std::size_t count_scalars(std::string_view utf8);

// Valid UTF-8 text unchanged when it fits in `max_bytes`; otherwise cut on a
// character boundary and ended with "\u2026", `max_bytes` in all.
std::string clip_utf8(std::string_view utf8, std::size_t max_bytes);

// Parts of a "ws://" or "wss://" URL needed to open the connection.
struct RelayEndpoint {
  bool secure = false;
  std::string host;         // without brackets for IPv6 literals
  std::string port;         // numeric service, defaulted from the scheme
  std::string host_header;  // host, plus ":port" when the port was written out
  std::string target;       // path and query, at least "/"
};
std::optional<RelayEndpoint> parse_relay_url(std::string_view url);

}  // namespace nimbra::session
