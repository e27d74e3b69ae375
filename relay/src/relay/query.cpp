/*
 * Validates the pieces of a WebSocket join request without touching a socket: the
 * Sec-WebSocket-Key shape, %XX decoding, splitting the target at '?', and the join query itself.
 * parse_join_query walks the query's '&'-separated pairs, decodes room, did and label through
 * percent_decode, and then checks the decoded values against the size limits, is_base64url and the
 * UTF-8 check. It returns the first problem it meets as a QueryError, whose text names the
 * parameter.
 */
#include "relay/query.h"

#include "lib/utf8.h"
#include "wire/relay_protocol.h"

#include <cstdint>

namespace nimbra::relay {

// An empty string passes; callers check the length themselves. '=' padding is not accepted.
bool is_base64url(std::string_view s) {
  for (unsigned char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

bool is_valid_websocket_key(std::string_view key) {
  // 24 characters are 22 significant ones followed by "==".
  if (key.size() != 24 || !key.ends_with("==")) return false;
  for (std::size_t i = 0; i < 21; ++i) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok) return false;
  }
  // The 22nd character holds the last 2 bits of the 16th byte; its low
  // 4 bits are padding and must be zero.
  return std::string_view("AQgw").find(key[21]) != std::string_view::npos;
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}
}  // namespace

std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // A '%' needs two characters after it: "%4" at the end gives i+2 == size and is refused.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hex_value(s[i + 1]);
    int lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For example "%2F" gives 2*16+15 = 47, which is '/'. Any byte, NUL included, can come out of
    // this.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

Target split_target(std::string_view target) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return {target, {}};
  return {target.substr(0, q), target.substr(q + 1)};
}

std::variant<JoinRequest, QueryError> parse_join_query(std::string_view query) {
  std::optional<std::string> room, did, label;
  // Empty pairs, as from "&&" or a trailing '&', are skipped. A key without '=' gets an empty
  // value.
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view raw = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    std::optional<std::string>* slot = nullptr;
    if (key == wire::QueryRoom) slot = &room;
    else if (key == wire::QueryDid) slot = &did;
    else if (key == wire::QueryLabel) slot = &label;
    else continue;  // unknown parameters are tolerated for forward compatibility
    // A second occurrence is refused even if it repeats the same value.
    if (slot->has_value()) return QueryError{"duplicate " + std::string(key)};
    auto decoded = percent_decode(raw);
    if (!decoded) return QueryError{"bad escape in " + std::string(key)};
    *slot = std::move(*decoded);
  }
  if (!room) return QueryError{"missing room"};
  if (!did) return QueryError{"missing did"};
  // The checks run on decoded values, so an escape that decodes to a character outside base64url
  // is still refused.
  if (room->size() != RoomIdChars || !is_base64url(*room)) return QueryError{"bad room"};
  if (did->empty() || did->size() > MaxDidChars || !is_base64url(*did)) return QueryError{"bad did"};
  // A missing label becomes empty. The byte limit applies after decoding.
  std::string lab = label.value_or(std::string{});
  if (lab.size() > MaxLabelBytes) return QueryError{"label too long"};
  if (!core::is_valid_utf8(lab)) return QueryError{"label not utf-8"};
  return JoinRequest{std::move(*room), std::move(*did), std::move(lab)};
}

}  // namespace nimbra::relay
