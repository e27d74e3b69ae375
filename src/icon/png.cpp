/*
 * Builds a PNG file by hand, without an image library. Each row gets a filter byte, and the rows
 * go into a zlib stream of uncompressed deflate stored blocks that ends in an Adler-32 checksum.
 * The header, data and end chunks are each framed by a big-endian length and a CRC-32. The
 * checksum and byte-writing helpers serve only encode_png, which returns either a whole file or an
 * empty string.
 */
#include "icon/png.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace nimbra::shell {
namespace {

constexpr std::size_t StoredBlockMax = 65535;  // a stored block's length is 16 bits

// Lookup table for PNG's byte-at-a-time CRC-32, with one entry per byte value, each made by eight
// shift-and-reduce steps.
std::array<std::uint32_t, 256> crc_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}

std::uint32_t crc32(std::string_view bytes) {
  // Built once, on the first call, and shared by every later call.
  static const auto table = crc_table();
  std::uint32_t c = 0xFFFFFFFFu;
  for (const char b : bytes) c = table[(c ^ static_cast<std::uint8_t>(b)) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::uint32_t adler32(std::string_view bytes) {
  std::uint32_t a = 1, b = 0;
  for (const char byte : bytes) {
    a = (a + static_cast<std::uint8_t>(byte)) % 65521;
    b = (b + a) % 65521;
  }
  return (b << 16) | a;
}

// Writes most significant byte first, as PNG chunk fields and the zlib trailer require.
void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

void put_chunk(std::string& out, std::string_view type, std::string_view data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  std::string body(type);
  body += data;
  out += body;
  put_u32(out, crc32(body));  // over the type and the data, not the length
}

}  // namespace

std::string encode_png(std::span<const std::uint8_t> rgba, std::size_t width, std::size_t height) {
  // The division check catches a width * height * 4 that wraps around; without a wrap, width 2 and
  // height 3 accept exactly 24 bytes.
  if (width == 0 || height == 0 || width > 0x7FFFFFFF / 4 || height > 0x7FFFFFFF ||
      rgba.size() / 4 / width != height || rgba.size() != width * height * 4) {
    return {};
  }
  // Each row is preceded by its filter type, 0 (none).
  std::string raw;
  raw.reserve(height * (width * 4 + 1));
  for (std::size_t y = 0; y < height; ++y) {
    raw.push_back('\0');
    raw.append(reinterpret_cast<const char*>(rgba.data() + y * width * 4), width * 4);
  }

  std::string zlib = {'\x78', '\x01'};  // deflate, 32 KiB window, no preset dictionary; 0x7801 % 31 == 0
  // Example: a 256-pixel square gives 256 * 1025 = 262400 raw bytes, which makes four full blocks
  // and a last one of 260 bytes; the 32-pixel icon's 32 * 129 = 4128 bytes fit in one block.
  for (std::size_t at = 0; at < raw.size() || at == 0; at += StoredBlockMax) {
    const std::size_t length = std::min(StoredBlockMax, raw.size() - at);
    const bool last = at + length >= raw.size();
    // Each block starts with one byte holding the final-block flag and the stored type, then the
    // length and its ones' complement, both little-endian as deflate wants.
    zlib.push_back(last ? '\x01' : '\x00');
    zlib.push_back(static_cast<char>(length & 0xFF));
    zlib.push_back(static_cast<char>(length >> 8));
    zlib.push_back(static_cast<char>(~length & 0xFF));
    zlib.push_back(static_cast<char>((~length >> 8) & 0xFF));
    zlib.append(raw, at, length);
    if (last) break;
  }
  put_u32(zlib, adler32(raw));

  std::string header;
  put_u32(header, static_cast<std::uint32_t>(width));
  put_u32(header, static_cast<std::uint32_t>(height));
  header += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, adaptive filters, no interlace

  std::string out = "\x89PNG\r\n\x1a\n";
  put_chunk(out, "IHDR", header);
  put_chunk(out, "IDAT", zlib);
  put_chunk(out, "IEND", {});
  return out;
}

}  // namespace nimbra::shell
