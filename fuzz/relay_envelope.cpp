// A text frame from a member, as the relay decides what to do with it. The
// first input byte picks the sender (fixed ids, or none), the rest is the frame.
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <cmath>

#include "fuzz_support.h"
#include "relay/envelope.h"

namespace {

namespace json = boost::json;

// Equal JSON, except that a number with a fraction or exponent may come out
// a unit in the last place off: the relay re-encodes the frame, and Boost's
// default parsing of decimal text is not exact (counters, being integers,
// are never affected).
bool same(const json::value& a, const json::value& b) {
  if (a.is_double() && b.is_double()) {
    const double x = a.get_double();
    const double y = b.get_double();
    return x == y || std::abs(x - y) <= 1e-15 * std::max(std::abs(x), std::abs(y));
  }
  if (a.is_array() && b.is_array()) {
    const json::array& p = a.get_array();
    const json::array& q = b.get_array();
    return p.size() == q.size() && std::equal(p.begin(), p.end(), q.begin(), same);
  }
  if (a.is_object() && b.is_object()) {
    const json::object& p = a.get_object();
    const json::object& q = b.get_object();
    if (p.size() != q.size()) return false;
    for (const auto& member : p) {
      const json::value* other = q.if_contains(member.key());
      if (other == nullptr || !same(member.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

// Boost reads a number beyond the range of a double as infinity (and 0e400
// as NaN) and would write them back as "Infinity" and "NaN", which are not
// JSON; the relay must never forward such a frame.
bool has_non_finite(const json::value& v) {
  if (v.is_double()) return !std::isfinite(v.get_double());
  if (v.is_array()) return std::any_of(v.get_array().begin(), v.get_array().end(), has_non_finite);
  if (v.is_object()) {
    return std::any_of(v.get_object().begin(), v.get_object().end(),
                       [](const auto& member) { return has_non_finite(member.value()); });
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nimbra;
  fuzz::Reader in(data, size);
  const bool anonymous = in.byte() % 2 == 1;
  const relay::Sender sender{anonymous ? "" : "cid-sender", anonymous ? "" : "DeviceIdOfTheSender000"};
  const std::string_view text = in.rest();

  const relay::Decision decision = relay::route_envelope(text, sender);

  json::error_code ec;
  const json::value original = json::parse(text, ec);
  if (decision.action != relay::Action::Ignore) FUZZ_CHECK(!ec && original.is_object());
  if (decision.action != relay::Action::Forward) {
    FUZZ_CHECK(decision.payload.empty());
    return 0;
  }

  // What travels on: the frame's own members, minus "to" and any "did" the
  // sender wrote, with "from" (and for "pake" "did") set by the relay.
  const json::object& in_obj = original.as_object();
  FUZZ_CHECK(!has_non_finite(original));
  const json::value forwarded = json::parse(decision.payload, ec);
  FUZZ_CHECK(!ec && forwarded.is_object());
  const json::object& out = forwarded.as_object();
  const json::string& type = in_obj.at("type").as_string();
  FUZZ_CHECK(type == "pake" || type == "text");
  FUZZ_CHECK(in_obj.at("to").is_string() && decision.target == in_obj.at("to").as_string());
  FUZZ_CHECK(!out.contains("to"));
  FUZZ_CHECK(out.at("type") == type);
  FUZZ_CHECK(out.at("from") == json::string(sender.cid));
  if (type == "pake") {
    FUZZ_CHECK(out.at("did") == json::string(sender.did));
  } else {
    FUZZ_CHECK(!out.contains("did"));
  }
  for (const auto& member : in_obj) {
    const std::string_view key = member.key();
    if (key == "to" || key == "did" || key == "from") continue;
    FUZZ_CHECK(out.contains(key) && same(out.at(key), member.value()));
  }
  FUZZ_CHECK(out.size() <= in_obj.size() + 2);
  return 0;
}
