#include "relay/ring_queue.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>

namespace nimbra::relay {
namespace {

// Pushes and pops in an irregular pattern, so the buffer wraps and grows
// with items on both sides of the seam, and compares with std::deque.
TEST(RingQueue, KeepsOrderThroughWrapsAndGrowth) {
  RingQueue<std::unique_ptr<int>> q;  // move-only, as a queue of sends is
  std::deque<int> model;
  std::uint32_t seed = 12345;
  int next = 0;
  for (int step = 0; step < 20000; ++step) {
    seed = seed * 1664525u + 1013904223u;
    bool push = model.empty() || (seed >> 16) % 100 < (step < 10000 ? 60u : 40u);
    if (push) {
      q.push_back(std::make_unique<int>(next));
      model.push_back(next++);
    } else {
      auto got = q.pop_front();
      ASSERT_TRUE(got);
      ASSERT_EQ(*got, model.front()) << "step " << step;
      model.pop_front();
    }
    ASSERT_EQ(q.size(), model.size());
  }
}

// A reader that always keeps a few messages waiting must cost those few
// slots, however many messages pass through.
TEST(RingQueue, SteadyBacklogHoldsOnlyLiveItems) {
  RingQueue<std::shared_ptr<const std::string>> q;
  auto text = std::make_shared<const std::string>("envelope");
  for (int i = 0; i < 3; ++i) q.push_back(text);
  for (int i = 0; i < 100000; ++i) {
    q.push_back(text);
    EXPECT_TRUE(q.pop_front());
  }
  EXPECT_EQ(q.size(), 3u);
  EXPECT_LE(q.capacity(), 8u);
  // What was taken is released at once, not when the queue next empties.
  EXPECT_EQ(text.use_count(), 4);
}

TEST(RingQueue, DrainedBurstGivesItsBufferBack) {
  RingQueue<std::shared_ptr<const std::string>> q;
  auto text = std::make_shared<const std::string>("envelope");
  for (int i = 0; i < 1000; ++i) q.push_back(text);
  EXPECT_GE(q.capacity(), 1000u);
  while (!q.empty()) q.pop_front();
  EXPECT_EQ(q.capacity(), 0u);
  EXPECT_EQ(text.use_count(), 1);
  // A small queue keeps its few slots for the next message.
  q.push_back(text);
  q.pop_front();
  EXPECT_GT(q.capacity(), 0u);
  EXPECT_LE(q.capacity(), 16u);
}

}  // namespace
}  // namespace nimbra::relay
