#pragma once
// Validation of the join request line. Everything here is pure so that the
// rules a client can trip over are tested without a socket.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace nimbra::relay {

inline constexpr std::size_t RoomIdChars = 43;
inline constexpr std::size_t MaxDidChars = 64;
inline constexpr std::size_t MaxLabelBytes = 128;

struct JoinRequest {
  std::string room;
  std::string did;
  std::string label;  // decoded, valid UTF-8
};

// Why a join line was refused; the text goes into the HTTP answer and the log.
struct QueryError {
  std::string reason;
};

[[nodiscard]] bool is_base64url(std::string_view s);

// Decodes %XX escapes. '+' stays a plus sign: clients escape every byte
// outside the unreserved set, so a literal '+' was meant as itself.
[[nodiscard]] std::optional<std::string> percent_decode(std::string_view s);

// Whether a Sec-WebSocket-Key is the base64 of 16 bytes, as RFC 6455
// requires: 22 significant characters, the last carrying only 2 bits, then
// "==".
[[nodiscard]] bool is_valid_websocket_key(std::string_view key);

// Splits a request target into its path and (undecoded) query.
struct Target {
  std::string_view path;
  std::string_view query;
};
[[nodiscard]] Target split_target(std::string_view target);

// Checks the query of a join: room, did and an optional label.
[[nodiscard]] std::variant<JoinRequest, QueryError> parse_join_query(std::string_view query);

}  // namespace nimbra::relay
