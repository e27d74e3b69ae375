/*
 * Decodes what the shared store sends a node: the JSON member lists its scripts write, the
 * line-based messages on a node's channel, and the flattened replies of the check, join and resync
 * scripts. It also encodes the one channel message a node sends itself, an envelope for a member
 * on another node. Each decoder returns nullopt when any part is malformed, never a partial
 * record. The message and reply decoders all hand their list text to decode_members.
 */
#include "relay/cluster.h"

#include <charconv>

#include <boost/json.hpp>

namespace nimbra::relay {

namespace json = boost::json;

namespace {

template <class T>
bool parse_uint(std::string_view text, T& out) {
  if (text.empty()) return false;
  // Signs, spaces, trailing text or a value too big for T fail, so "65536" into a uint16_t is
  // refused.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

// Splits off the text up to the next newline.
bool take_line(std::string_view& rest, std::string_view& line) {
  auto nl = rest.find('\n');
  // A last line with no newline after it is not taken.
  if (nl == std::string_view::npos) return false;
  line = rest.substr(0, nl);
  rest.remove_prefix(nl + 1);
  return true;
}

}  // namespace

std::optional<std::vector<ClusterMember>> decode_members(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return std::nullopt;
  std::vector<ClusterMember> out;
  // Lua's JSON encoder cannot tell an empty array from an empty object.
  if (v.is_object() && v.as_object().empty()) return out;
  if (!v.is_array()) return std::nullopt;
  for (const auto& item : v.as_array()) {
    const auto* o = item.if_object();
    if (!o) return std::nullopt;
    ClusterMember m;
    // Each of the four keys must be present and a string; extra keys are ignored.
    for (auto [key, field] : {std::pair{"c", &m.cid}, {"d", &m.did}, {"l", &m.label}, {"n", &m.node}}) {
      const auto* s = o->if_contains(key);
      if (!s || !s->is_string()) return std::nullopt;
      *field = std::string(s->as_string());
    }
    out.push_back(std::move(m));
  }
  return out;
}

std::optional<NodeMessage> decode_node_message(std::string_view text) {
  std::string_view kind, room, third;
  // Each header line must end in a newline; whatever follows the third is the body.
  if (!take_line(text, kind) || !take_line(text, room) || !take_line(text, third) || room.empty()) return std::nullopt;
  NodeMessage m;
  m.room = std::string(room);
  if (kind == "p") {
    m.kind = NodeMessage::Presence;
    if (!parse_uint(third, m.view.version)) return std::nullopt;
    auto members = decode_members(text);
    if (!members) return std::nullopt;
    m.view.members = std::move(*members);
    return m;
  }
  if (third.empty()) return std::nullopt;
  m.cid = std::string(third);
  if (kind == "c") {
    m.kind = NodeMessage::Close;
    // The whole body must be the decimal code, from 1000 up and within uint16_t: "c\nr\nx\n4001"
    // gives 4001.
    if (!parse_uint(text, m.code) || m.code < 1000) return std::nullopt;
    return m;
  }
  if (kind == "e") {
    m.kind = NodeMessage::Envelope;
    m.payload = std::string(text);
    return m;
  }
  return std::nullopt;
}

std::string encode_envelope_message(std::string_view room, std::string_view cid, std::string_view payload) {
  std::string out;
  out.reserve(4 + room.size() + cid.size() + payload.size());
  // This is the layout decode_node_message reads as an envelope; the 4 extra reserved bytes are
  // the "e" and three newlines.
  out.append("e\n").append(room).append("\n").append(cid).append("\n").append(payload);
  return out;
}

std::optional<ClusterCheck> decode_check_reply(const std::vector<std::string>& reply) {
  if (reply.size() != 2) return std::nullopt;
  ClusterCheck c;
  if (!parse_uint(reply[0], c.status)) return std::nullopt;
  // Only 0 or an HTTP error status from 400 to 599 is accepted.
  if (c.status != 0 && (c.status < 400 || c.status > 599)) return std::nullopt;
  c.reason = reply[1];
  return c;
}

std::optional<ClusterJoin> decode_join_reply(const std::vector<std::string>& reply) {
  if (reply.empty()) return std::nullopt;
  ClusterJoin j;
  // "full" and "expired" count only as the whole reply.
  if (reply[0] == "full" && reply.size() == 1) {
    j.status = ClusterJoin::Full;
    return j;
  }
  if (reply[0] == "expired" && reply.size() == 1) {
    j.status = ClusterJoin::Expired;
    return j;
  }
  if (reply[0] != "ok" || reply.size() != 3 || !parse_uint(reply[1], j.view.version)) return std::nullopt;
  auto members = decode_members(reply[2]);
  // An Ok join must list at least the new member.
  if (!members || members->empty()) return std::nullopt;
  j.view.members = std::move(*members);
  j.status = ClusterJoin::Ok;
  return j;
}

std::optional<ClusterResync> decode_resync_reply(const std::vector<std::string>& reply) {
  // The reply is "ok", version, member list, then cid and code pairs: seven strings give two
  // closes.
  if (reply.size() < 3 || reply[0] != "ok" || (reply.size() - 3) % 2 != 0) return std::nullopt;
  ClusterResync r;
  if (!parse_uint(reply[1], r.view.version)) return std::nullopt;
  auto members = decode_members(reply[2]);
  if (!members) return std::nullopt;
  r.view.members = std::move(*members);
  for (std::size_t i = 3; i < reply.size(); i += 2) {
    std::uint16_t code = 0;
    if (reply[i].empty() || !parse_uint(reply[i + 1], code) || code < 1000) return std::nullopt;
    r.closes.emplace_back(reply[i], code);
  }
  r.ok = true;
  return r;
}

}  // namespace nimbra::relay
