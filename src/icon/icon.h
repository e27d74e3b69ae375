// The tray icon's picture, drawn rather than stored: an orange dot with two
// rings on a dark square, fading towards the right.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace nimbra::shell {

inline constexpr std::size_t IconSide = 32;
using IconImage = std::array<std::uint8_t, IconSide * IconSide * 4>;  // RGBA, rows top to bottom

// Pure; every call gives the same bytes.
IconImage icon_image();

}  // namespace nimbra::shell
