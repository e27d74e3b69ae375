#include "relay/rate_limit.h"

#include <gtest/gtest.h>

namespace nimbra::relay {
namespace {

using namespace std::chrono_literals;

TEST(TokenBucket, AllowsBurstThenRefillsAtRate) {
  Clock::time_point t0{};
  TokenBucket b(3, 2.0, t0);  // 3 at once, then 2 per second
  EXPECT_TRUE(b.try_take(t0));
  EXPECT_TRUE(b.try_take(t0));
  EXPECT_TRUE(b.try_take(t0));
  EXPECT_FALSE(b.try_take(t0));
  EXPECT_FALSE(b.try_take(t0 + 400ms));  // 0.8 tokens
  EXPECT_TRUE(b.try_take(t0 + 500ms));   // 1.0 token
  EXPECT_FALSE(b.try_take(t0 + 500ms));
  // A long pause refills to the capacity, never beyond it.
  auto later = t0 + 1h;
  EXPECT_TRUE(b.is_full(later));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(b.try_take(later)) << i;
  EXPECT_FALSE(b.try_take(later));
}

TEST(TokenBucket, RefusedAttemptsDoNotCostTokens) {
  Clock::time_point t0{};
  TokenBucket b(1, 1.0, t0);
  EXPECT_TRUE(b.try_take(t0));
  for (int i = 1; i < 10; ++i) EXPECT_FALSE(b.try_take(t0 + i * 10ms));
  EXPECT_TRUE(b.try_take(t0 + 1s));
}

TEST(KeyedLimiter, KeysHaveSeparateBudgetsAndFullBucketsArePruned) {
  Clock::time_point t0{};
  KeyedLimiter lim(2, 30.0 / 60.0);
  EXPECT_TRUE(lim.try_take("10.0.0.1", t0));
  EXPECT_TRUE(lim.try_take("10.0.0.1", t0));
  EXPECT_FALSE(lim.try_take("10.0.0.1", t0));
  EXPECT_TRUE(lim.try_take("10.0.0.2", t0));
  ASSERT_EQ(lim.size(), 2u);

  lim.prune(t0 + 1s);  // neither has refilled yet
  EXPECT_EQ(lim.size(), 2u);
  EXPECT_FALSE(lim.try_take("10.0.0.1", t0 + 1s));

  lim.prune(t0 + 10s);
  EXPECT_EQ(lim.size(), 0u);
  // Forgetting a full bucket gives the same answer as keeping it.
  EXPECT_TRUE(lim.try_take("10.0.0.1", t0 + 10s));
  EXPECT_TRUE(lim.try_take("10.0.0.1", t0 + 10s));
  EXPECT_FALSE(lim.try_take("10.0.0.1", t0 + 10s));
}

TEST(AddrSlots, CapsEachAddressAndFreesOnRelease) {
  AddrSlots slots(2);
  EXPECT_TRUE(slots.try_take("10.0.0.1"));
  EXPECT_TRUE(slots.try_take("10.0.0.1"));
  EXPECT_FALSE(slots.try_take("10.0.0.1"));
  EXPECT_EQ(slots.in_use("10.0.0.1"), 2u);
  // Another address has its own slots.
  EXPECT_TRUE(slots.try_take("10.0.0.2"));
  slots.release("10.0.0.1");
  EXPECT_TRUE(slots.try_take("10.0.0.1"));
  EXPECT_FALSE(slots.try_take("10.0.0.1"));
  // Released to zero, an address is forgotten; a stray release is harmless.
  for (int i = 0; i < 2; ++i) slots.release("10.0.0.1");
  slots.release("10.0.0.2");
  slots.release("10.0.0.3");
  EXPECT_EQ(slots.addresses(), 0u);
  EXPECT_EQ(slots.in_use("10.0.0.1"), 0u);
}

}  // namespace
}  // namespace nimbra::relay
