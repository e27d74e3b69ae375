/*
 * Builds and reads what the session exchanges with the relay. connect_url adds room, device id and
 * a percent-encoded label to the relay URL, and the envelope builders write JSON objects with
 * their keys in a fixed order. The member readers take fields from parsed envelopes and return an
 * empty result or a sentinel instead of failing. The code-to-reason functions turn close codes and
 * end codes into the same user-facing text, and parse_relay_url splits a ws or wss URL into host,
 * port, Host header and request target.
 */
#include "session/envelope.h"

#include <cmath>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace nimbra::session {

namespace json = boost::json;

// Every byte outside the unreserved set becomes "%" plus two upper-case hex digits. A space (0x20)
// becomes "%20", and the two UTF-8 bytes of "é" (0xC3 0xA9) become "%C3%A9". The reserve covers
// the worst case of three output bytes per input byte.
std::string encode_label(std::string_view label) {
  static constexpr char Hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(label.size() * 3);
  for (const char c : label) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                            byte == '~';
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      out += Hex[byte >> 4];
      out += Hex[byte & 0x0F];
    }
  }
  return out;
}

// Only the label goes through encode_label; room and did are appended as given.
std::string connect_url(std::string_view relay_url, std::string_view room, std::string_view did,
                        std::string_view label) {
  std::string url(relay_url);
  url += '?';
  url += wire::QueryRoom;
  url += '=';
  url += room;
  url += '&';
  url += wire::QueryDid;
  url += '=';
  url += did;
  url += '&';
  url += wire::QueryLabel;
  url += '=';
  url += encode_label(label);
  return url;
}

// Only 403, 409 and 410 get their own names. Refused and Reset share "net", and every other class
// or status gives "other".
std::string error_kind(const WsError& error) {
  switch (error.error_class) {
    case WsError::Class::Refused:
    case WsError::Class::Reset:
      return "net";
    case WsError::Class::HttpStatus:
      switch (error.http_status) {
        case 403: return "locked";
        case 410: return "dead";
        case 409: return "full";
        default: return "other";
      }
    case WsError::Class::Tls:
    case WsError::Class::TimedOut:
    case WsError::Class::Other:
      break;
  }
  return "other";
}

std::string pake_envelope(std::string_view msg, std::string_view to) {
  // Boost.JSON keeps insertion order, which is the ascending order of names.
  json::object envelope;
  envelope["msg"] = msg;
  envelope["to"] = to;
  envelope["type"] = wire::TypePake;
  return json::serialize(envelope);
}

std::string text_envelope(std::string_view blob, std::uint32_t n, std::string_view to) {
  json::object envelope;
  envelope["blob"] = blob;
  envelope["n"] = n;
  envelope["to"] = to;
  envelope["type"] = wire::TypeText;
  return json::serialize(envelope);
}

std::optional<std::string> close_code_reason(std::uint16_t code) {
  switch (code) {
    case wire::CloseTookOver: return "this device connected elsewhere";
    case wire::CloseRemoved: return "removed from the room";
    case wire::CloseExpired: return "code expired";
    default: return std::nullopt;
  }
}

// End codes map onto the matching close codes, so both ways of ending give the same wording.
std::optional<std::string> error_code_reason(std::string_view code) {
  if (code == wire::EndTookOver) return close_code_reason(wire::CloseTookOver);
  if (code == wire::EndRemoved) return close_code_reason(wire::CloseRemoved);
  if (code == wire::EndExpired) return close_code_reason(wire::CloseExpired);
  return std::nullopt;
}

// Any parse error gives nullopt. The value may be any JSON type; the member readers below return
// nothing when it is not an object.
std::optional<json::value> parse_envelope(std::string_view frame) {
  boost::system::error_code ec;
  json::value value = json::parse(frame, ec);
  if (ec) return std::nullopt;
  return value;
}

namespace {
const json::value* member(const json::value& envelope, std::string_view name) {
  const json::object* object = envelope.if_object();
  return object == nullptr ? nullptr : object->if_contains(name);
}
}  // namespace

std::optional<std::string> string_member(const json::value& envelope, std::string_view name) {
  const json::value* value = member(envelope, name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

std::string string_member_or_empty(const json::value& envelope, std::string_view name) {
  return string_member(envelope, name).value_or(std::string());
}

// Absent, negative, non-numeric and non-whole values all give 0xFFFFFFFF, so a real 0xFFFFFFFF
// cannot be told apart from them. Larger values wrap modulo 2^32: 4294967297 gives 1.
std::uint32_t counter_member(const json::value& envelope, std::string_view name) {
  constexpr std::uint32_t Absent = 0xFFFFFFFFu;
  const json::value* value = member(envelope, name);
  if (value == nullptr) return Absent;
  if (value->is_uint64()) return static_cast<std::uint32_t>(value->get_uint64());
  if (value->is_int64()) {
    const std::int64_t n = value->get_int64();
    return n < 0 ? Absent : static_cast<std::uint32_t>(static_cast<std::uint64_t>(n));
  }
  if (value->is_double()) {
    // The parser gives doubles for "2.0" or "1e3"; only whole values in the
    // unsigned 64-bit range are counters.
    const double d = value->get_double();
    // !(d >= 0.0) also rejects NaN. The upper bound is 2^64 and excludes it, so the cast to uint64
    // stays defined.
    if (!(d >= 0.0) || d >= 18446744073709551616.0 || std::floor(d) != d) return Absent;
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(d));
  }
  return Absent;
}

// Counts every byte that is not a continuation byte (10xxxxxx), so "é" (two bytes) counts as 1.
std::size_t count_scalars(std::string_view utf8) {
  std::size_t count = 0;
  for (const char c : utf8) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

// The ellipsis takes three bytes, so the result never exceeds max_bytes. "abcé" (5 bytes) with max
// 4 gives cut 1 and "a…". "ééé" (6 bytes) with max 4 gives cut 1, which is a continuation byte, so
// cut falls to 0 and the result is "…". A max below 3 gives an empty string.
std::string clip_utf8(std::string_view utf8, std::size_t max_bytes) {
  if (utf8.size() <= max_bytes) return std::string(utf8);
  constexpr std::string_view Ellipsis = "\u2026";
  if (max_bytes < Ellipsis.size()) return std::string();
  std::size_t cut = max_bytes - Ellipsis.size();
  // utf8[cut] is the first byte left out; a continuation byte there means
  // the character it belongs to does not fit whole.
  while (cut > 0 && (static_cast<unsigned char>(utf8[cut]) & 0xC0) == 0x80) --cut;
  std::string clipped(utf8.substr(0, cut));
  clipped += Ellipsis;
  return clipped;
}

std::optional<RelayEndpoint> parse_relay_url(std::string_view url) {
  RelayEndpoint endpoint;
  if (url.starts_with("wss://")) {
    endpoint.secure = true;
    url.remove_prefix(6);
  } else if (url.starts_with("ws://")) {
    url.remove_prefix(5);
  } else {
    return std::nullopt;
  }
  // The authority ends at the first "/", "?" or "#"; the part after it becomes the target.
  const std::size_t authority_end = url.find_first_of("/?#");
  std::string_view authority = url.substr(0, authority_end);
  std::string_view rest = authority_end == std::string_view::npos ? std::string_view() : url.substr(authority_end);
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  // Any URL with user info is rejected.
  if (authority.find('@') != std::string_view::npos) return std::nullopt;

  std::string_view host = authority;
  std::string_view port;
  // For "[::1]:8080" the host is "::1" without brackets and the port is "8080". Anything after "]"
  // other than ":port" is rejected.
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  for (const char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  if (port.size() > 5) return std::nullopt;

  endpoint.host = std::string(host);
  endpoint.host_header = std::string(authority);
  endpoint.port = port.empty() ? (endpoint.secure ? "443" : "80") : std::string(port);
  if (port.empty() && authority.ends_with(':')) endpoint.host_header.pop_back();
  // The target always starts with "/": "?x=1" becomes "/?x=1", and an empty target becomes "/".
  endpoint.target = rest.empty() || rest.front() != '/' ? "/" + std::string(rest) : std::string(rest);
  return endpoint;
}

}  // namespace nimbra::session
