// Reading the relay's JSON messages in the relay's socket-level tests.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "ws_client.h"

namespace nimbra::relay::testing {

// A field that should be a string; anything else reads as a value no
// expectation names, so the failure shows it.
inline std::string str(const boost::json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : std::string("<not a string>");
}

// The next message, which must be a text frame holding a JSON object.
inline boost::json::object read_json(PlainClient& c, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  Received r = c.read(limit);
  EXPECT_EQ(r.kind, Received::Text) << "close code " << r.close_code;
  if (r.kind != Received::Text) return {};
  return boost::json::parse(r.text).as_object();
}

// The cids a "joined" or "presence" lists, in its order.
inline std::vector<std::string> peer_cids(const boost::json::object& env) {
  std::vector<std::string> out;
  if (auto* p = env.if_contains("peers"))
    for (const auto& rec : p->as_array()) out.push_back(str(rec.at("cid")));
  return out;
}

}  // namespace nimbra::relay::testing
