// A PNG file for an RGBA picture, so the icon theme's files can be drawn at
// build time from the same code as the tray icon, without an image library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace nimbra::shell {

// The bytes of a PNG file: 8-bit RGBA, not interlaced. The image data is
// deflate's stored (uncompressed) blocks: icons are a few kilobytes, and a
// compressor is not worth a dependency. `rgba` holds width * height * 4
// bytes, rows top to bottom; anything else gives an empty string.
std::string encode_png(std::span<const std::uint8_t> rgba, std::size_t width, std::size_t height);

}  // namespace nimbra::shell
