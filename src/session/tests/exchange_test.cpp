/*
 * Exercises the pairing exchange that turns a shared code into linked send and receive chains
 * between two connections. A side calls start_exchange to record a newly listed peer and produce
 * its outgoing message, then finish_exchange with the peer's message to move the pending exchange
 * into a link. Pair keeps both ends' SessionTables so the two halves can be run in either order.
 * The tests check that bad or repeated messages never create or replace links, that forget resets
 * every table, and that connections, id lengths and labels stay within MaxPeers, MaxIdBytes and
 * MaxLabelBytes.
 */
#include "session/exchange.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "lib/b64url.h"
#include "lib/identifiers.h"

namespace nimbra::session {
namespace {

// Both ends of one pairing, each with its own tables, as two devices in one
// room would hold them.
struct Pair {
  // Both ends share one room id derived from a single code, as the exchange needs the same room on
  // each side.
  std::string room = core::derive_room_id("ABCD2345");
  std::string did_a = core::new_device_id();
  std::string did_b = core::new_device_id();
  SessionTables a;
  SessionTables b;

  // Side a knows b as "cb" and side b knows a as "ca". The dereference relies on this being the
  // first start for that connection, the only time start_exchange returns a message. The default
  // codes differ in case and a dash, yet BothSidesLinkWhicheverFinishesFirst shows that texts
  // still open.
  std::string start_a(const char* code = "abcd-2345") { return *start_exchange(a, "cb", did_b, "B", code, room); }
  std::string start_b(const char* code = "ABCD2345") { return *start_exchange(b, "ca", did_a, "A", code, room); }
};

// Seals two texts each way and expects each to open on the other side in order, which shows that
// both directions derived matching chains.
void expect_texts_flow(Pair& p) {
  core::Link& ab = p.a.link_table.at("cb");
  core::Link& ba = p.b.link_table.at("ca");
  for (const char* text : {"first", "second \u2014 line"}) {
    const core::Sealed sealed = core::seal_next(ab.send, text);
    EXPECT_EQ(core::open_message(ba.recv, sealed.n, sealed.blob), text);
    const core::Sealed back = core::seal_next(ba.send, text);
    EXPECT_EQ(core::open_message(ab.recv, back.n, back.blob), text);
  }
}

// 44 base64url characters without padding are exactly 33 bytes, the size the refusal cases below
// are built around. Either side may finish first. Afterwards the pending entry is gone, while the
// started entry stays so the connection cannot start again.
TEST(Exchange, BothSidesLinkWhicheverFinishesFirst) {
  for (bool a_first : {true, false}) {
    Pair p;
    const std::string msg_a = p.start_a();
    const std::string msg_b = p.start_b();
    EXPECT_EQ(msg_a.size(), 44u);
    if (a_first) {
      ASSERT_EQ(finish_exchange(p.a, "cb", p.did_b, msg_b, p.did_a, p.room), FinishResult::Linked);
      ASSERT_EQ(finish_exchange(p.b, "ca", p.did_a, msg_a, p.did_b, p.room), FinishResult::Linked);
    } else {
      ASSERT_EQ(finish_exchange(p.b, "ca", p.did_a, msg_a, p.did_b, p.room), FinishResult::Linked);
      ASSERT_EQ(finish_exchange(p.a, "cb", p.did_b, msg_b, p.did_a, p.room), FinishResult::Linked);
    }
    EXPECT_TRUE(p.a.pending_exchanges.empty());
    EXPECT_TRUE(p.a.started_set.contains("cb"));
    expect_texts_flow(p);
  }
}

// A code mismatch is not noticed during the exchange: both sides report Linked, but the very first
// sealed text fails to open.
TEST(Exchange, DifferentCodesStillLinkButTextsDoNotOpen) {
  Pair p;
  const std::string msg_a = p.start_a("ABCD2345");
  const std::string msg_b = p.start_b("ABCD2346");
  ASSERT_EQ(finish_exchange(p.a, "cb", p.did_b, msg_b, p.did_a, p.room), FinishResult::Linked);
  ASSERT_EQ(finish_exchange(p.b, "ca", p.did_a, msg_a, p.did_b, p.room), FinishResult::Linked);
  const core::Sealed sealed = core::seal_next(p.a.link_table.at("cb").send, "x");
  EXPECT_FALSE(core::open_message(p.b.link_table.at("ca").recv, sealed.n, sealed.blob));
}

// Once linked, a connection has no pending exchange, so any later message for it, new or
// identical, returns NotPending and leaves the working link untouched.
TEST(Exchange, RepeatedMessageAfterSuccessChangesNothing) {
  Pair p;
  const std::string msg_a = p.start_a();
  const std::string msg_b = p.start_b();
  ASSERT_EQ(finish_exchange(p.a, "cb", p.did_b, msg_b, p.did_a, p.room), FinishResult::Linked);
  ASSERT_EQ(finish_exchange(p.b, "ca", p.did_a, msg_a, p.did_b, p.room), FinishResult::Linked);
  // A replayed or forged second message must not replace the working link.
  const std::string other = *start_exchange(p.b, "cz", p.did_a, std::nullopt, "ABCD2345", p.room);
  EXPECT_EQ(finish_exchange(p.a, "cb", p.did_b, other, p.did_a, p.room), FinishResult::NotPending);
  EXPECT_EQ(finish_exchange(p.a, "cb", p.did_b, msg_b, p.did_a, p.room), FinishResult::NotPending);
  expect_texts_flow(p);
}

// A connection id equal to own_cid is refused before any table changes. The comparison is
// byte-exact, so "mE" is another connection.
TEST(Exchange, NeverPairsWithItsOwnConnection) {
  SessionTables t;
  t.own_cid = "me";
  EXPECT_FALSE(start_exchange(t, "me", "did", "label", "ABCD", "room"));
  EXPECT_TRUE(t.peer_directory.empty());
  EXPECT_TRUE(t.started_set.empty());
  EXPECT_TRUE(start_exchange(t, "mE", "did", "label", "ABCD", "room"));  // ids compare as exact bytes
}

// Only the first listing of a connection starts an exchange, and a missing first label becomes
// "device". Later listings replace the label when they carry one, but they keep the first device
// id.
TEST(Exchange, DirectoryLabelRules) {
  SessionTables t;
  ASSERT_TRUE(start_exchange(t, "c1", "did1", std::nullopt, "ABCD", "room"));
  EXPECT_EQ(t.peer_directory.at("c1").label, "device");
  // Later listings only update the directory; they never begin a second exchange.
  EXPECT_FALSE(start_exchange(t, "c1", "did2", "Phone", "ABCD", "room"));
  EXPECT_EQ(t.peer_directory.at("c1").label, "Phone");
  EXPECT_EQ(t.peer_directory.at("c1").did, "did1");
  EXPECT_FALSE(start_exchange(t, "c1", "did3", std::nullopt, "ABCD", "room"));
  EXPECT_EQ(t.peer_directory.at("c1").label, "Phone");
  EXPECT_EQ(t.pending_exchanges.size(), 1u);
}

// Every malformed peer message is refused. A refusal drops the pending exchange without linking,
// and the connection is never started again, so a later good message returns NotPending and a new
// start returns nothing.
TEST(Exchange, RefusesBadMessagesAndNeverRetriesThatConnection) {
  std::array<std::uint8_t, 33> off_curve{};  // y = 2 is not on the curve
  off_curve[0] = 0x53;
  off_curve[1] = 0x02;
  Pair helper;
  const std::string good = helper.start_b();
  // Overwrites the first byte of a valid decoded message with the given value, keeping its length.
  const auto with_role = [&](std::uint8_t role) {
    auto bytes = *core::b64url_decode(good);
    bytes[0] = role;
    return core::b64url_encode(bytes);
  };
  // Drops the last byte, leaving 32 bytes.
  const auto truncated = [&] {
    auto bytes = *core::b64url_decode(good);
    bytes.pop_back();
    return core::b64url_encode(bytes);
  };
  struct Case {
    const char* name;
    std::string msg;
  };
  // A trailing '=' is rejected, so padding is not allowed, and '+' is not in the base64url
  // alphabet.
  const std::vector<Case> cases = {
      {"padding", good + "="},
      {"not base64url", good.substr(0, 43) + "+"},
      {"32 bytes", truncated()},
      {"34 bytes", core::b64url_encode(std::vector<std::uint8_t>(34, 0x53))},
      {"role A", with_role(0x41)},
      {"role B", with_role(0x42)},
      {"off the curve", core::b64url_encode(off_curve)},
  };
  for (const Case& c : cases) {
    // A fresh Pair for each case keeps one refusal from affecting the next.
    Pair p;
    p.start_a();
    EXPECT_EQ(finish_exchange(p.a, "cb", p.did_b, c.msg, p.did_a, p.room), FinishResult::Refused) << c.name;
    EXPECT_TRUE(p.a.link_table.empty()) << c.name;
    EXPECT_TRUE(p.a.pending_exchanges.empty()) << c.name;
    EXPECT_EQ(finish_exchange(p.a, "cb", p.did_b, good, p.did_a, p.room), FinishResult::NotPending) << c.name;
    EXPECT_FALSE(start_exchange(p.a, "cb", p.did_b, "B", "ABCD2345", p.room)) << c.name;
  }
}

// A message for a connection this side never started returns NotPending and creates no link.
TEST(Exchange, FinishWithoutStartIsIgnored) {
  Pair p;
  const std::string msg_b = p.start_b();
  EXPECT_EQ(finish_exchange(p.a, "cb", p.did_b, msg_b, p.did_a, p.room), FinishResult::NotPending);
  EXPECT_TRUE(p.a.link_table.empty());
}

// forget removes the connection from the link table, the directory and the started set, which is
// what lets start_exchange accept it again.
TEST(Exchange, ForgetClearsEveryTableSoTheConnectionCanPairAgain) {
  Pair p;
  const std::string msg_b = p.start_b();
  p.start_a();
  ASSERT_EQ(finish_exchange(p.a, "cb", p.did_b, msg_b, p.did_a, p.room), FinishResult::Linked);
  p.a.forget("cb");
  EXPECT_TRUE(p.a.link_table.empty());
  EXPECT_TRUE(p.a.peer_directory.empty());
  EXPECT_TRUE(p.a.started_set.empty());
  EXPECT_TRUE(start_exchange(p.a, "cb", p.did_b, "B", "ABCD2345", p.room));
}

// Up to MaxPeers connections can be started. The next one is refused with no directory or started
// entry until forget frees a place. Ids of exactly MaxIdBytes bytes are accepted; one byte more in
// either the connection id or the device id is refused.
TEST(Exchange, RecordsAtMostMaxPeersConnectionsAndOnlyShortIds) {
  SessionTables t;
  const auto start = [&](const std::string& cid, const std::string& did = "did") {
    return start_exchange(t, cid, did, "label", "ABCD", "room");
  };
  for (std::size_t i = 0; i < MaxPeers; ++i) ASSERT_TRUE(start("c" + std::to_string(i))) << i;
  EXPECT_FALSE(start("one more"));
  EXPECT_FALSE(t.peer_directory.contains("one more"));
  EXPECT_FALSE(t.started_set.contains("one more"));
  EXPECT_EQ(t.pending_exchanges.size(), MaxPeers);
  // A place set free by a connection that left is taken again.
  t.forget("c0");
  EXPECT_TRUE(start("one more"));

  SessionTables lengths;
  const std::string longest(MaxIdBytes, 'i');
  const std::string too_long(MaxIdBytes + 1, 'i');
  EXPECT_TRUE(start_exchange(lengths, longest, longest, std::nullopt, "ABCD", "room"));
  EXPECT_FALSE(start_exchange(lengths, too_long, "did", std::nullopt, "ABCD", "room"));
  EXPECT_FALSE(start_exchange(lengths, "c", too_long, std::nullopt, "ABCD", "room"));
  EXPECT_EQ(lengths.peer_directory.size(), 1u);
  EXPECT_EQ(lengths.started_set.size(), 1u);
}

// A label over MaxLabelBytes is clipped with the ellipsis to exactly MaxLabelBytes, both at the
// first start and on a later update. A label of exactly MaxLabelBytes is stored unchanged.
TEST(Exchange, LabelsAreClippedWhereverTheyArrive) {
  SessionTables t;
  const std::string label(MaxLabelBytes + 50, 'L');
  ASSERT_TRUE(start_exchange(t, "c1", "did", label, "ABCD", "room"));
  EXPECT_EQ(t.peer_directory.at("c1").label.size(), MaxLabelBytes);
  EXPECT_TRUE(t.peer_directory.at("c1").label.ends_with("L\u2026"));
  EXPECT_FALSE(start_exchange(t, "c1", "did", label + "x", "ABCD", "room"));
  EXPECT_EQ(t.peer_directory.at("c1").label.size(), MaxLabelBytes);
  const std::string fits(MaxLabelBytes, 'F');
  EXPECT_FALSE(start_exchange(t, "c1", "did", fits, "ABCD", "room"));
  EXPECT_EQ(t.peer_directory.at("c1").label, fits);
}

}  // namespace
}  // namespace nimbra::session
