/*
 * Tests route_envelope, which reads one JSON text from a member and decides its action. The action
 * is Forward with a target and a rewritten payload, one of the relay requests Pong, Expire or
 * Remove, or Ignore. It also tests the joined and presence envelopes built from a member list.
 * Payloads are compared after parsing, so the order of their members does not matter.
 */
#include "relay/envelope.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace nimbra::relay {
namespace {

namespace json = boost::json;

// The sender whose cid and did are stamped into the payloads it forwards.
const Sender Alice{"cidA", "didA"};

TEST(RouteEnvelope, PakeGetsSenderCidAndDidAndLosesTo) {
  // For pake, "to" is removed and becomes the target, and the sender's cid and did are added as
  // "from" and "did".
  auto d = route_envelope(R"({"msg":"M","to":"cidB","type":"pake"})", Alice);
  ASSERT_EQ(d.action, Action::Forward);
  EXPECT_EQ(d.target, "cidB");
  EXPECT_EQ(json::parse(d.payload), json::parse(R"({"msg":"M","type":"pake","from":"cidA","did":"didA"})"));
}

TEST(RouteEnvelope, TextKeepsExtraMembersAndGetsNoDid) {
  // For text, members the relay does not know are carried over unchanged, and only "from" is
  // added.
  auto d = route_envelope(R"({"type":"text","to":"cidB","n":7,"blob":"xyz","mid":"m1"})", Alice);
  ASSERT_EQ(d.action, Action::Forward);
  EXPECT_EQ(d.target, "cidB");
  EXPECT_EQ(json::parse(d.payload), json::parse(R"({"type":"text","n":7,"blob":"xyz","mid":"m1","from":"cidA"})"));
}

TEST(RouteEnvelope, SenderCannotForgeFromOrDid) {
  // Any "from" or "did" the sender supplies is overwritten by its own values. For text, "did" is
  // dropped altogether.
  auto pake = route_envelope(R"({"type":"pake","to":"cidB","msg":"M","from":"evil","did":"evil"})", Alice);
  ASSERT_EQ(pake.action, Action::Forward);
  auto p = json::parse(pake.payload).as_object();
  EXPECT_EQ(p.at("from"), "cidA");
  EXPECT_EQ(p.at("did"), "didA");

  auto text = route_envelope(R"({"type":"text","to":"cidB","from":"evil","did":"evil"})", Alice);
  ASSERT_EQ(text.action, Action::Forward);
  auto t = json::parse(text.payload).as_object();
  EXPECT_EQ(t.at("from"), "cidA");
  EXPECT_FALSE(t.contains("did"));
}

TEST(RouteEnvelope, RelayRequestsAreRecognised) {
  // Ping and expire need no other field, and remove takes its target from "cid".
  EXPECT_EQ(route_envelope(R"({"type":"ping"})", Alice).action, Action::Pong);
  EXPECT_EQ(route_envelope(R"({"type":"expire"})", Alice).action, Action::Expire);
  auto rm = route_envelope(R"({"type":"remove","cid":"cidB"})", Alice);
  EXPECT_EQ(rm.action, Action::Remove);
  EXPECT_EQ(rm.target, "cidB");
}

TEST(RouteEnvelope, EverythingElseIsIgnored) {
  // Ignored are any non-object, a missing, non-string or unknown type, and the types the relay
  // itself sends (joined, presence, error), so a member cannot forge them. Also ignored are a
  // missing or non-string "to", and a missing or null "cid". An overflow anywhere, even deep
  // inside an array, drops the whole message.
  const std::pair<const char*, std::string> cases[] = {
      {"not_json", "hello"},
      {"truncated", R"({"type":"text","to":"b")"},
      {"array", R"([{"type":"text","to":"b"}])"},
      {"string", R"("text")"},
      {"no_type", R"({"to":"b"})"},
      {"type_number", R"({"type":1,"to":"b"})"},
      {"unknown_type", R"({"type":"hello","to":"b"})"},
      {"joined_forged", R"({"type":"joined","to":"b","cid":"x","peers":[]})"},
      {"presence_forged", R"({"type":"presence","to":"b","peers":[]})"},
      {"error_forged", R"({"type":"error","to":"b","code":"expired"})"},
      {"pake_without_to", R"({"type":"pake","msg":"M"})"},
      {"text_to_number", R"({"type":"text","to":5})"},
      {"remove_without_cid", R"({"type":"remove"})"},
      {"remove_cid_null", R"({"type":"remove","cid":null})"},
      {"empty", ""},
      // Numbers beyond a double would come out as text no parser accepts.
      {"number_overflows", R"({"type":"text","to":"b","n":1e400})"},
      {"negative_overflows", R"({"type":"pake","to":"b","n":-1e400})"},
      {"overflow_in_array", R"({"type":"text","to":"b","a":[1,{"x":[2e308]}]})"},
      {"overflow_by_digits", R"({"type":"text","to":"b","n":)" + std::string(400, '9') + "}"},
  };
  for (const auto& [name, text] : cases) EXPECT_EQ(route_envelope(text, Alice).action, Action::Ignore) << name;
}

TEST(RouteEnvelope, FiniteNumbersOfAnySizeTravelAsValidJson) {
  // 1e308 still fits a double, and 1e-400 underflows without being refused. Three hundred nines
  // fit a double too. Whatever their size, the rewritten payload must parse again.
  auto d = route_envelope(R"({"type":"text","to":"b","big":1e308,"tiny":1e-400,"long":)" + std::string(300, '9') +
                              R"(,"neg":-0.5,"n":3})",
                          Alice);
  ASSERT_EQ(d.action, Action::Forward);
  boost::system::error_code ec;
  auto out = json::parse(d.payload, ec);
  ASSERT_FALSE(ec) << d.payload;
  EXPECT_EQ(out.at("big").as_double(), 1e308);
  // A small integer stays an integer rather than turning into a double.
  EXPECT_EQ(out.at("n").as_int64(), 3);
}

TEST(PeerEnvelopes, ListEveryMemberAsHere) {
  // A Member here is a number, a cid, a did and a label. Both envelopes list every member in the
  // given order with state "here", including the recipient's own entry c2.
  std::vector<Member> members = {{1, "c1", "d1", "Desk"}, {2, "c2", "d2", "Phone \xE2\x80\x94 A"}};
  auto joined = json::parse(joined_envelope("c2", members)).as_object();
  EXPECT_EQ(joined.at("type"), "joined");
  EXPECT_EQ(joined.at("cid"), "c2");
  auto expected_peers = json::parse(
      R"([{"cid":"c1","did":"d1","label":"Desk","state":"here"},)"
      R"({"cid":"c2","did":"d2","label":"Phone \u2014 A","state":"here"}])");
  EXPECT_EQ(joined.at("peers"), expected_peers);

  auto presence = json::parse(presence_envelope(members)).as_object();
  EXPECT_EQ(presence.at("type"), "presence");
  EXPECT_EQ(presence.at("peers"), expected_peers);
  // The presence envelope carries the same peers as joined, but without the recipient's cid.
  EXPECT_FALSE(presence.contains("cid"));
}

}  // namespace
}  // namespace nimbra::relay
