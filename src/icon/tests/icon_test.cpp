/*
 * Checks the drawn tray icon in four ways: against hand-derived pixels, against the exact
 * transparency pattern of its corners, against a SHA-256 digest of all its bytes computed with
 * libsodium, and at every size the icon theme uses.
 */
#include "icon/icon.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <cstdlib>
#include <utility>
#include <cstdio>
#include <string>

namespace nimbra::shell {
namespace {

using Rgba = std::array<int, 4>;

// Pixels are four bytes each in row-major order, so (x, y) starts at byte (y * 32 + x) * 4.
Rgba pixel(const IconImage& image, int x, int y) {
  const std::size_t at = (static_cast<std::size_t>(y) * IconSide + static_cast<std::size_t>(x)) * 4;
  return {image[at], image[at + 1], image[at + 2], image[at + 3]};
}

TEST(IconImage, KnownPixels) {
  const Rgba clear{0, 0, 0, 0};
  const Rgba background{23, 18, 14, 255};
  const Rgba accent{255, 107, 44, 255};
  struct Case {
    int x, y;
    Rgba expected;
    const char* why;
  };
  // Worked example: pixel (19, 16) is sampled at cx = 6, so the fade is 6 / 18 = 1/3 and red is
  // 255 * 2/3 + 23 * 1/3 = 177.7, truncated to 177. At (24, 16), cx = 11 gives 0.61, clamped to
  // 0.55, so red is 127.4 and green is 58.05.
  const Case cases[] = {
      {0, 0, clear, "corner block"},
      {2, 0, clear, "corner block"},
      {2, 2, clear, "corner block"},
      {31, 31, clear, "corner block"},
      {29, 0, clear, "corner block, top right"},
      {0, 29, clear, "corner block, bottom left"},
      {3, 0, background, "next to a corner block"},
      {3, 3, background, "next to a corner block"},
      {28, 29, background, "next to a corner block"},
      {13, 15, accent, "dot"},
      {13, 16, accent, "dot"},
      {17, 16, background, "gap between dot and first ring"},
      {19, 16, {177, 77, 34, 255}, "first ring, faded by a third"},
      {24, 16, {127, 58, 27, 255}, "outer ring, greatest fade"},
      {1, 16, accent, "outer ring on the left"},
      {2, 16, accent, "outer ring on the left"},
      {0, 16, background, "left edge"},
      {31, 16, background, "right edge"},
  };
  const IconImage image = icon_image();
  for (const Case& c : cases) {
    EXPECT_EQ(pixel(image, c.x, c.y), c.expected) << "(" << c.x << ", " << c.y << ") " << c.why;
  }
}

TEST(IconImage, OnlyTheFourCornerBlocksAreTransparent) {
  const IconImage image = icon_image();
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      // A corner pixel's sample point lies more than 13 units from 16 on both axes. At x = 2 the
      // sample is at 2.5, which is 13.5 away; at x = 3 it is at 3.5, only 12.5 away.
      const bool corner = (x < 3 || x > 28) && (y < 3 || y > 28);
      EXPECT_EQ(pixel(image, x, y)[3], corner ? 0 : 255) << x << "," << y;
    }
  }
}

std::string sha256_hex(const IconImage& image) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  // The digest covers all 4096 bytes, alpha included.
  crypto_hash_sha256(digest.data(), image.data(), image.size());
  std::string hex;
  for (unsigned char b : digest) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", b);
    hex += pair;
  }
  return hex;
}

// Derived once from the drawing rules by a separate program that rounds
// every step to single precision; any change of arithmetic shows up here.
TEST(IconImage, WholeImageDigest) {
  // libsodium must be initialised before its hash functions are used.
  ASSERT_GE(sodium_init(), 0);
  EXPECT_EQ(sha256_hex(icon_image()), "66aa6391f009d8e5814f955ec19b8aa071e571d21188fb85dd1ed6d6082912ca");
}

// The theme's sizes: the picture scales with the side, its cut corners stay
// clear and the dot and the rings land where they are at 32 pixels.
TEST(IconImageAt, ScalesTheDrawing) {
  for (const std::size_t side : {16u, 22u, 24u, 32u, 48u, 64u, 128u, 256u}) {
    SCOPED_TRACE(side);
    const auto image = icon_image_at(side);
    ASSERT_EQ(image.size(), side * side * 4);
    // A point given in the 32-pixel drawing, looked up at this size.
    const auto at = [&](float x32, float y32) {
      // Truncation picks the pixel that contains the point; at side 16, the point (13.5, 16)
      // becomes pixel (6, 8).
      const auto x = static_cast<std::size_t>(x32 * static_cast<float>(side) / 32.0f);
      const auto y = static_cast<std::size_t>(y32 * static_cast<float>(side) / 32.0f);
      const std::size_t i = (y * side + x) * 4;
      return Rgba{image[i], image[i + 1], image[i + 2], image[i + 3]};
    };
    // Every channel, alpha included, must lie within the tolerance of the wanted value.
    const auto near = [](Rgba got, Rgba want, int tolerance) {
      for (int c = 0; c < 4; ++c) {
        if (std::abs(got[c] - want[c]) > tolerance) return false;
      }
      return true;
    };
    for (const auto& [x, y] : {std::pair{0.5f, 0.5f}, std::pair{31.5f, 0.5f}, std::pair{0.5f, 31.5f},
                               std::pair{31.5f, 31.5f}}) {
      // Only alpha is compared here, since a fully cut-off pixel has no colour.
      EXPECT_EQ(at(x, y)[3], 0) << "corner " << x << "," << y;
    }
    const Rgba accent{255, 107, 44, 255}, background{23, 18, 14, 255};
    EXPECT_TRUE(near(at(13.5f, 16.0f), accent, 12)) << "dot";
    EXPECT_TRUE(near(at(16.0f, 0.5f), background, 2)) << "top edge";
    // The gap between the dot and the inner ring runs from 3.2 to 4.7 units, 1.5 wide, with 3.95
    // as its middle. Below 32 pixels, one pixel covers 2 or more units and would mix in ring
    // colour, so only the larger sizes check it.
    if (side >= 32) {
      EXPECT_TRUE(near(at(13.5f - 3.95f, 16.0f), background, 2)) << "between the dot and the inner ring";
      EXPECT_TRUE(near(at(13.5f - 11.2f, 16.0f), accent, 12)) << "outer ring";
    }
  }
}

}  // namespace
}  // namespace nimbra::shell
