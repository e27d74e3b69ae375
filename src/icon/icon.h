// The tray icon's picture, drawn rather than stored: an orange dot with two
// rings on a dark square, fading towards the right.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace nimbra::shell {

inline constexpr std::size_t IconSide = 32;
using IconImage = std::array<std::uint8_t, IconSide * IconSide * 4>;  // RGBA, rows top to bottom

// Pure; every call gives the same bytes.
IconImage icon_image();

// The same picture for icon themes, `side` pixels square (RGBA, rows top to
// bottom). Every pixel averages a 4x4 grid of samples of the drawing, so
// the rings keep smooth edges when a panel asks for 16 or for 256 pixels.
std::vector<std::uint8_t> icon_image_at(std::size_t side);

}  // namespace nimbra::shell
