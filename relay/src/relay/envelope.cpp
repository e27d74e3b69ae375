#include "relay/envelope.h"

#include <cmath>

#include <boost/json.hpp>

#include "wire/relay_protocol.h"

namespace nimbra::relay {

namespace json = boost::json;

namespace {
// A number beyond the range of a double parses as infinity, which no JSON
// serializer can write back: forwarding it would hand the receiver text its
// parser refuses.
bool has_non_finite(const json::value& v) {
  switch (v.kind()) {
    case json::kind::double_: return !std::isfinite(v.get_double());
    case json::kind::array:
      for (const auto& e : v.get_array())
        if (has_non_finite(e)) return true;
      return false;
    case json::kind::object:
      for (const auto& kv : v.get_object())
        if (has_non_finite(kv.value())) return true;
      return false;
    default: return false;
  }
}
}  // namespace

Decision route_envelope(std::string_view text, const Sender& sender) {
  Decision d;
  boost::system::error_code ec;
  // The parsed tree lives only for this call: carve it out of one block
  // (on the stack for ordinary envelopes) instead of a heap allocation per
  // member and string.
  unsigned char scratch[4096];
  json::monotonic_resource arena(scratch, sizeof scratch);
  json::value v = json::parse(text, ec, &arena);
  if (ec || !v.is_object()) return d;
  json::object& obj = v.as_object();
  auto* type = obj.if_contains("type");
  if (!type || !type->is_string()) return d;
  std::string_view kind = type->as_string();

  if (kind == wire::TypePing) {
    d.action = Action::Pong;
    return d;
  }
  if (kind == wire::TypeExpire) {
    d.action = Action::Expire;
    return d;
  }
  if (kind == wire::TypeRemove) {
    auto* cid = obj.if_contains("cid");
    if (!cid || !cid->is_string()) return d;
    d.action = Action::Remove;
    d.target = cid->as_string();
    return d;
  }
  if (kind != wire::TypePake && kind != wire::TypeText) return d;
  // `kind` points into the object, which the edits below may move.
  const bool is_pake = kind == wire::TypePake;
  auto* to = obj.if_contains("to");
  if (!to || !to->is_string()) return d;
  if (has_non_finite(v)) return d;
  d.target = to->as_string();
  obj.erase("to");
  // The receiver trusts "from" and "did" to name the sender, so whatever the
  // sender put there is replaced by what the relay knows.
  obj.erase("did");
  obj["from"] = sender.cid;
  if (is_pake) obj["did"] = sender.did;
  d.payload.reserve(text.size() + sender.cid.size() + sender.did.size() + 32);
  json::serializer out;
  out.reset(&obj);
  while (!out.done()) {
    char piece[4096];
    d.payload.append(out.read(piece));
  }
  d.action = Action::Forward;
  return d;
}

namespace {
json::array peer_list(const std::vector<Member>& members) {
  json::array peers;
  peers.reserve(members.size());
  for (const auto& m : members) {
    peers.push_back(json::object{{"cid", m.cid}, {"did", m.did}, {"label", m.label}, {"state", "here"}});
  }
  return peers;
}
}  // namespace

std::string joined_envelope(std::string_view own_cid, const std::vector<Member>& members) {
  json::object o{{"type", wire::TypeJoined}, {"cid", own_cid}, {"peers", peer_list(members)}};
  return json::serialize(o);
}

std::string presence_envelope(const std::vector<Member>& members) {
  json::object o{{"type", wire::TypePresence}, {"peers", peer_list(members)}};
  return json::serialize(o);
}

}  // namespace nimbra::relay
