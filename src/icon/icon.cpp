#include "icon/icon.h"

#include <algorithm>
#include <cmath>

namespace nimbra::shell {
namespace {

// Everything is single precision on purpose: the image is defined by float
// arithmetic, and doubles would flip pixels that sit on a ring's edge.
constexpr float Background[3] = {23.0f, 18.0f, 14.0f};
constexpr float Accent[3] = {255.0f, 107.0f, 44.0f};
constexpr float CentreX = 13.5f;
constexpr float CentreY = 16.0f;
constexpr float ImageCentre = 16.0f;
constexpr float DotRadius = 3.2f;
constexpr float InnerRing = 6.4f;
constexpr float OuterRing = 11.2f;
constexpr float RingHalfWidth = 1.7f;
constexpr float CornerCut = 13.0f;
constexpr float FadeLength = 18.0f;
constexpr float MaxFade = 0.55f;

// The colour of the drawing at (px, py) in the 32-unit square; false in the
// cut-off corners, which stay transparent.
bool sample(float px, float py, float rgb[3]) {
  const float dy = py - CentreY;
  if (std::fabs(px - ImageCentre) > CornerCut && std::fabs(dy) > CornerCut) return false;
  const float cx = px - CentreX;
  const float d = std::sqrt(cx * cx + dy * dy);
  const bool accent =
      d < DotRadius || std::fabs(d - InnerRing) < RingHalfWidth || std::fabs(d - OuterRing) < RingHalfWidth;
  const float* colour = accent ? Accent : Background;
  const float t = std::clamp(cx / FadeLength, 0.0f, MaxFade);
  for (int c = 0; c < 3; ++c) rgb[c] = colour[c] * (1.0f - t) + Background[c] * t;
  return true;
}

std::uint8_t to_byte(float value) { return static_cast<std::uint8_t>(std::clamp(value, 0.0f, 255.0f)); }

}  // namespace

IconImage icon_image() {
  IconImage image{};
  for (std::size_t y = 0; y < IconSide; ++y) {
    for (std::size_t x = 0; x < IconSide; ++x) {
      float rgb[3];
      if (!sample(static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f, rgb)) continue;
      std::uint8_t* pixel = &image[(y * IconSide + x) * 4];
      for (int c = 0; c < 3; ++c) pixel[c] = to_byte(rgb[c]);
      pixel[3] = 255;
    }
  }
  return image;
}

std::vector<std::uint8_t> icon_image_at(std::size_t side) {
  constexpr int Grid = 4;
  std::vector<std::uint8_t> image(side * side * 4, 0);
  const float scale = static_cast<float>(IconSide) / static_cast<float>(side);
  for (std::size_t y = 0; y < side; ++y) {
    for (std::size_t x = 0; x < side; ++x) {
      float sum[3] = {0, 0, 0};
      int covered = 0;
      for (int j = 0; j < Grid; ++j) {
        for (int i = 0; i < Grid; ++i) {
          const float px = (static_cast<float>(x) + (static_cast<float>(i) + 0.5f) / Grid) * scale;
          const float py = (static_cast<float>(y) + (static_cast<float>(j) + 0.5f) / Grid) * scale;
          float rgb[3];
          if (!sample(px, py, rgb)) continue;
          for (int c = 0; c < 3; ++c) sum[c] += rgb[c];
          ++covered;
        }
      }
      if (covered == 0) continue;
      std::uint8_t* pixel = &image[(y * side + x) * 4];
      // Colour averaged over the covered samples only: straight alpha, so
      // the transparent corners do not darken the edge.
      for (int c = 0; c < 3; ++c) pixel[c] = to_byte(sum[c] / static_cast<float>(covered) + 0.5f);
      pixel[3] = to_byte(255.0f * static_cast<float>(covered) / (Grid * Grid) + 0.5f);
    }
  }
  return image;
}

}  // namespace nimbra::shell
