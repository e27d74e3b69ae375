/*
 * Tests the random-source chain: fill_from_first asks sources in order until one works,
 * fill_in_pieces splits a buffer into bounded pieces, fill_or_die ends the program when nothing
 * works, and random_bytes uses the real system generator. FakeSource stands in for a platform
 * generator. It counts the calls made to it and fills the buffer with a marker byte of 0xA0 plus
 * its index, so the filled buffer shows which source won.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <numeric>
#include <string>
#include <vector>

#include "crypto/random.h"
#include "crypto/random_sources.h"

namespace nimbra::core {
namespace {

// A source that counts how often it was asked and either fails or fills the
// buffer with its own byte.
struct FakeSource {
  bool works;
  std::uint8_t byte;
  int calls = 0;
  // The callback captures this, so a FakeSource must stay alive and in place while its source is
  // used. The test fills the vector of fakes completely before taking any sources, so no later
  // push_back can move them.
  RandomSource source() {
    return {"fake", [this](std::span<std::uint8_t> out) {
              ++calls;
              if (!works) return false;
              std::fill(out.begin(), out.end(), byte);
              return true;
            }};
  }
};

TEST(RandomChain, TakesTheFirstSourceThatWorksAndStopsThere) {
  struct Case {
    std::vector<bool> works;
    int expected_source;  // -1: none works
  };
  // With an empty chain, no source is asked and the fill fails.
  const Case cases[] = {
      {{true, true, true}, 0}, {{false, true, true}, 1}, {{false, false, true}, 2},
      {{false, false, false}, -1}, {{}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("expected source " + std::to_string(c.expected_source));
    std::vector<FakeSource> fakes;
    for (std::size_t i = 0; i < c.works.size(); ++i) fakes.push_back({c.works[i], std::uint8_t(0xA0 + i)});
    std::vector<RandomSource> chain;
    for (auto& f : fakes) chain.push_back(f.source());

    std::array<std::uint8_t, 16> out{};
    EXPECT_EQ(fill_from_first(chain, out), c.expected_source >= 0);
    for (std::size_t i = 0; i < fakes.size(); ++i) {
      // Sources up to the one that works are asked once, later ones never.
      const bool asked = c.expected_source < 0 || int(i) <= c.expected_source;
      EXPECT_EQ(fakes[i].calls, asked ? 1 : 0) << "source " << i;
    }
    if (c.expected_source >= 0) {
      const auto byte = std::uint8_t(0xA0 + c.expected_source);
      EXPECT_TRUE(std::all_of(out.begin(), out.end(), [&](std::uint8_t b) { return b == byte; }));
    }
  }
}

TEST(RandomChain, PiecesCoverTheBufferOnceInOrder) {
  struct Case {
    std::size_t size, max_piece;
    std::vector<std::size_t> pieces;
  };
  const Case cases[] = {
      {10, 4, {4, 4, 2}}, {8, 4, {4, 4}}, {3, 4, {3}}, {0, 4, {}}, {5, 1, {1, 1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size) + " max " + std::to_string(c.max_piece));
    std::vector<std::uint8_t> out(c.size, 0);
    std::vector<std::size_t> seen;
    std::uint8_t next = 1;
    EXPECT_TRUE(fill_in_pieces(out, c.max_piece, [&](std::span<std::uint8_t> piece) {
      // Each piece must start right after the sizes already seen, which proves the pieces are
      // contiguous and in order. Writing 1, 2, 3 and so on then shows that every byte was written.
      EXPECT_EQ(piece.data(), out.data() + std::accumulate(seen.begin(), seen.end(), std::size_t{0}));
      seen.push_back(piece.size());
      for (auto& b : piece) b = next++;
      return true;
    }));
    EXPECT_EQ(seen, c.pieces);
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], i + 1) << "byte " << i;
  }
}

TEST(RandomChain, PiecesStopAtTheFirstFailure) {
  std::vector<std::uint8_t> out(10, 0);
  int calls = 0;
  // The callback succeeds once and fails on its second call. fill_in_pieces must then return false
  // without asking for the third piece of the 10 bytes.
  EXPECT_FALSE(fill_in_pieces(out, 4, [&](std::span<std::uint8_t>) { return ++calls < 2; }));
  EXPECT_EQ(calls, 2);
}

TEST(RandomChainDeathTest, NoWorkingSourceEndsTheProgram) {
  FakeSource broken{false, 0};
  const std::vector<RandomSource> chain{broken.source()};
  std::array<std::uint8_t, 8> out{};
  // A chain whose only source fails and an empty chain must both abort with this message.
  EXPECT_DEATH(fill_or_die(chain, out), "system randomness unavailable");
  EXPECT_DEATH(fill_or_die({}, out), "system randomness unavailable");
}

// The real generator: this system has one, and what it gives is not a
// constant. Two 32-byte draws collide or come out all zero with
// probability 2^-256.
TEST(RandomBytes, SystemGeneratorGivesFreshBytes) {
  ASSERT_FALSE(system_random_sources().empty());
  std::array<std::uint8_t, 32> a{}, b{};
  random_bytes(a);
  random_bytes(b);
  EXPECT_NE(a, b);
  EXPECT_NE(a, decltype(a){});
  EXPECT_NE(b, decltype(b){});
}

}  // namespace
}  // namespace nimbra::core
