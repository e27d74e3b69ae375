/*
 * Tests decoding of messages from the node channel and of replies from the cluster's scripts. Each
 * input either yields a typed value or is refused as an empty result. A node message is a set of
 * newline-separated fields: a kind letter, the room, and then fields for that kind. A presence
 * message carries a version and a JSON list of records with the keys c, d, l and n. Script replies
 * arrive as vectors of strings.
 */
#include "relay/cluster.h"

#include <gtest/gtest.h>

namespace nimbra::relay {
namespace {

TEST(ClusterMessages, NodeChannelMessagesDecodeOrAreRefused) {
  auto p = decode_node_message(
      "p\nROOM\n42\n[{\"c\":\"c1\",\"d\":\"d1\",\"l\":\"Desk \\u2014 PC\",\"n\":\"N1\"},"
      "{\"c\":\"c2\",\"d\":\"d2\",\"l\":\"\",\"n\":\"N2\"}]");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->kind, NodeMessage::Presence);
  EXPECT_EQ(p->room, "ROOM");
  EXPECT_EQ(p->view.version, 42u);
  EXPECT_EQ(p->view.members, (std::vector<ClusterMember>{{"c1", "d1", "Desk \xE2\x80\x94 PC", "N1"}, {"c2", "d2", "", "N2"}}));

  // An emptied room comes as {} from the scripts' JSON encoder.
  auto empty = decode_node_message("p\nROOM\n7\n{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->view.members.empty());

  auto c = decode_node_message("c\nROOM\ncid9\n4003");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->kind, NodeMessage::Close);
  EXPECT_EQ(c->cid, "cid9");
  EXPECT_EQ(c->code, 4003);

  // The envelope is carried as it is, newlines included.
  const std::string payload = "{\"type\":\"text\",\"blob\":\"a\\nb\"}\n{tail";
  // The payload holds newlines and a broken JSON tail, yet it comes back whole after the cid, so a
  // payload is not split on newlines or parsed.
  auto e = decode_node_message(encode_envelope_message("ROOM", "cid3", payload));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, NodeMessage::Envelope);
  EXPECT_EQ(e->room, "ROOM");
  EXPECT_EQ(e->cid, "cid3");
  EXPECT_EQ(e->payload, payload);

  // The version must be a non-negative number. Every record needs all four keys as strings. An
  // empty room or cid is refused. The codes 70000 and 999 are refused, while 4003 and 4001
  // elsewhere pass. An unknown kind letter is refused.
  const char* refused[] = {
      "",
      "p\nROOM\n42",                          // no list
      "p\nROOM\nx\n[]",                       // version not a number
      "p\nROOM\n-1\n[]",
      "p\nROOM\n1\n[{\"c\":\"c1\",\"d\":\"d1\",\"l\":\"L\"}]",  // record without its node
      "p\nROOM\n1\n[{\"c\":1,\"d\":\"d1\",\"l\":\"L\",\"n\":\"N\"}]",
      "p\nROOM\n1\nnot json",
      "p\n\n1\n[]",                           // no room
      "c\nROOM\ncid\n",                       // no code
      "c\nROOM\ncid\n70000",
      "c\nROOM\ncid\n999",
      "c\nROOM\n\n4001",
      "e\nROOM\n\n{}",
      "x\nROOM\ncid\n1",
  };
  for (const char* text : refused) EXPECT_FALSE(decode_node_message(text)) << text;
}

TEST(ClusterMessages, ScriptRepliesDecodeOrAreRefused) {
  // A check reply is a status and then a reason. Status 0 passes with an empty reason, 409 passes
  // with its reason, and 200 and a missing reason are refused.
  auto ok = decode_check_reply({"0", ""});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 0u);
  auto full = decode_check_reply({"409", "room full"});
  ASSERT_TRUE(full);
  EXPECT_EQ(full->status, 409u);
  EXPECT_EQ(full->reason, "room full");
  EXPECT_FALSE(decode_check_reply({"200", "fine"}));
  EXPECT_FALSE(decode_check_reply({"409"}));

  // A status word of ok needs a version and a non-empty member list. The words full and expired
  // need nothing after them.
  auto joined = decode_join_reply({"ok", "17", R"([{"c":"c1","d":"d1","l":"L","n":"N"}])"});
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->status, ClusterJoin::Ok);
  EXPECT_EQ(joined->view.version, 17u);
  ASSERT_EQ(joined->view.members.size(), 1u);
  EXPECT_EQ(joined->view.members[0].node, "N");
  EXPECT_EQ(decode_join_reply({"full"})->status, ClusterJoin::Full);
  EXPECT_EQ(decode_join_reply({"expired"})->status, ClusterJoin::Expired);
  // A join that succeeded lists at least the new member.
  EXPECT_FALSE(decode_join_reply({"ok", "17", "{}"}));
  EXPECT_FALSE(decode_join_reply({"ok", "17"}));
  EXPECT_FALSE(decode_join_reply({"maybe"}));

  // After ok, the version and the list come pairs of cid and numeric code, kept in order.
  auto resync = decode_resync_reply({"ok", "9", R"([{"c":"c1","d":"d1","l":"L","n":"N"}])", "c2", "4001", "c3", "1013"});
  ASSERT_TRUE(resync);
  EXPECT_TRUE(resync->ok);
  EXPECT_EQ(resync->view.version, 9u);
  EXPECT_EQ(resync->closes, (std::vector<std::pair<std::string, std::uint16_t>>{{"c2", 4001}, {"c3", 1013}}));
  // Unlike a join, a resync accepts an empty member list.
  auto expired = decode_resync_reply({"ok", "0", "[]", "c1", "4003"});
  ASSERT_TRUE(expired);
  EXPECT_TRUE(expired->view.members.empty());
  EXPECT_FALSE(decode_resync_reply({"ok", "9", "[]", "c2"}));  // a cid without its code
  EXPECT_FALSE(decode_resync_reply({"ok", "9", "[]", "c2", "x"}));
  EXPECT_FALSE(decode_resync_reply({"no", "9", "[]"}));
}

}  // namespace
}  // namespace nimbra::relay
