#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <string>
#include <vector>

#include "crypto/random_sources.h"

namespace nimbra::core {
namespace {

// Every Windows generator that was found works on its own, in the order
// they are preferred. Under Wine, which has no bcryptprimitives.dll, this
// exercises BCryptGenRandom and SystemFunction036.
TEST(WindowsRandom, EachFoundGeneratorGivesFreshBytesInPreferredOrder) {
  const std::vector<std::string> preferred{"ProcessPrng", "BCryptGenRandom", "SystemFunction036"};
  const auto& sources = system_random_sources();
  ASSERT_FALSE(sources.empty());
  std::size_t rank = 0;
  for (const auto& source : sources) {
    SCOPED_TRACE(source.name);
    while (rank < preferred.size() && preferred[rank] != source.name) ++rank;
    ASSERT_LT(rank, preferred.size()) << "unknown or out of order";
    ++rank;
    std::array<std::uint8_t, 32> a{}, b{};
    ASSERT_TRUE(source.fill(a));
    ASSERT_TRUE(source.fill(b));
    EXPECT_NE(a, b);
    EXPECT_NE(a, decltype(a){});
  }
  // Any Windows 10 (and Wine) has at least one of the two fallbacks.
  EXPECT_GE(sources.size(), 2u);
}

// libsodium draws its own randomness on Windows (RtlGenRandom) for the
// programs that call randombytes_* directly; it must work in this build.
TEST(WindowsRandom, LibsodiumGeneratorWorks) {
  ASSERT_GE(sodium_init(), 0);
  std::array<std::uint8_t, 32> a{}, b{};
  randombytes_buf(a.data(), a.size());
  randombytes_buf(b.data(), b.size());
  EXPECT_NE(a, b);
  EXPECT_LT(randombytes_uniform(10), 10u);
}

}  // namespace
}  // namespace nimbra::core
