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

}  // namespace

IconImage icon_image() {
  IconImage image{};
  for (std::size_t y = 0; y < IconSide; ++y) {
    for (std::size_t x = 0; x < IconSide; ++x) {
      const float px = static_cast<float>(x) + 0.5f;
      const float dy = (static_cast<float>(y) + 0.5f) - CentreY;
      if (std::fabs(px - ImageCentre) > CornerCut && std::fabs(dy) > CornerCut) continue;
      const float cx = px - CentreX;
      const float d = std::sqrt(cx * cx + dy * dy);
      const bool accent =
          d < DotRadius || std::fabs(d - InnerRing) < RingHalfWidth || std::fabs(d - OuterRing) < RingHalfWidth;
      const float* colour = accent ? Accent : Background;
      const float t = std::clamp(cx / FadeLength, 0.0f, MaxFade);
      std::uint8_t* pixel = &image[(y * IconSide + x) * 4];
      for (int c = 0; c < 3; ++c) {
        const float value = colour[c] * (1.0f - t) + Background[c] * t;
        pixel[c] = static_cast<std::uint8_t>(std::clamp(value, 0.0f, 255.0f));
      }
      pixel[3] = 255;
    }
  }
  return image;
}

}  // namespace nimbra::shell
