/*
 * Checks the admission rules of RoomTable with times given as offsets from a fixed point, so no
 * test waits on a real clock. A room holds at most the member count given to the constructor, but
 * a device already inside may join again and replace its old connection. The last member to leave
 * removes the room. After expire, the room refuses every join for the hold time, until admit sees
 * that time has passed or prune forgets the room.
 */
#include "relay/room_table.h"

#include <gtest/gtest.h>

namespace nimbra::relay {
namespace {

using namespace std::chrono_literals;

// Every time in these tests is this point plus an offset.
const Clock::time_point T0{};

// Connection ids in the order members() lists them, or empty when the room does not exist (members
// gives null).
std::vector<ConnId> conns_of(const RoomTable& t, const std::string& room) {
  std::vector<ConnId> out;
  if (auto* m = t.members(room))
    for (const auto& x : *m) out.push_back(x.conn);
  return out;
}

TEST(RoomTable, FullRoomRefusesNewDevicesButNotReturningOnes) {
  RoomTable t(2, 1min);
  ASSERT_EQ(t.join("r", {1, "c1", "d1", ""}, T0).status, Admission::Ok);
  ASSERT_EQ(t.join("r", {2, "c2", "d2", ""}, T0).status, Admission::Ok);
  EXPECT_EQ(t.admit("r", "d3", T0), Admission::Full);
  EXPECT_EQ(t.join("r", {3, "c3", "d3", ""}, T0).status, Admission::Full);
  EXPECT_EQ(conns_of(t, "r"), (std::vector<ConnId>{1, 2}));
  // Another room is unaffected.
  EXPECT_EQ(t.admit("other", "d3", T0), Admission::Ok);

  // The same device may come back even though the room is full.
  auto again = t.join("r", {4, "c4", "d1", ""}, T0);
  // Device d1 returns on connection 4, so connection 1 is reported as displaced and the count
  // stays at 2.
  EXPECT_EQ(again.status, Admission::Ok);
  ASSERT_TRUE(again.displaced.has_value());
  EXPECT_EQ(*again.displaced, 1u);
  EXPECT_EQ(conns_of(t, "r"), (std::vector<ConnId>{2, 4}));
  EXPECT_EQ(t.member_count(), 2u);
  // The displaced connection going away later changes nothing.
  EXPECT_FALSE(t.leave("r", 1));
  EXPECT_EQ(conns_of(t, "r"), (std::vector<ConnId>{2, 4}));
}

TEST(RoomTable, LastLeaverRemovesRoom) {
  RoomTable t(16, 1min);
  ASSERT_EQ(t.join("r", {1, "c1", "d1", ""}, T0).status, Admission::Ok);
  ASSERT_EQ(t.join("r", {2, "c2", "d2", ""}, T0).status, Admission::Ok);
  EXPECT_EQ(t.room_count(), 1u);
  EXPECT_TRUE(t.leave("r", 1));
  EXPECT_EQ(t.find_cid("r", "c1"), nullptr);
  ASSERT_NE(t.find_cid("r", "c2"), nullptr);
  EXPECT_TRUE(t.leave("r", 2));
  EXPECT_EQ(t.room_count(), 0u);
  EXPECT_EQ(t.member_count(), 0u);
}

TEST(RoomTable, ExpiredRoomRefusesJoinsForTheHoldTime) {
  RoomTable t(16, 30s);
  ASSERT_EQ(t.join("r", {1, "c1", "d1", ""}, T0).status, Admission::Ok);
  ASSERT_EQ(t.join("r", {2, "c2", "d2", ""}, T0).status, Admission::Ok);
  // The ids come back in join order, which lets the caller close each connection.
  EXPECT_EQ(t.expire("r", T0 + 1s), (std::vector<ConnId>{1, 2}));
  EXPECT_EQ(t.members("r"), nullptr);
  EXPECT_EQ(t.member_count(), 0u);
  // Expired at T0+1s with a 30 s hold, the room still refuses at T0+30s and first admits at
  // T0+31s.
  EXPECT_EQ(t.admit("r", "d1", T0 + 30s), Admission::Expired);
  EXPECT_EQ(t.join("r", {3, "c3", "d3", ""}, T0 + 30s).status, Admission::Expired);
  t.prune(T0 + 20s);  // too early to forget
  EXPECT_EQ(t.admit("r", "d1", T0 + 20s), Admission::Expired);
  EXPECT_EQ(t.admit("r", "d1", T0 + 31s), Admission::Ok);
  t.prune(T0 + 31s);
  EXPECT_EQ(t.join("r", {3, "c3", "d3", ""}, T0 + 31s).status, Admission::Ok);
}

}  // namespace
}  // namespace nimbra::relay
