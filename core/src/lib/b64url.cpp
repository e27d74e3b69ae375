/*
 * Encodes bytes as unpadded base64url text and decodes such text back to bytes, both driven by one
 * alphabet string and a 256-entry reverse table built from it at compile time. Encoding turns each
 * three bytes into four characters and ends with two or three characters for one or two leftover
 * bytes. Decoding shifts six bits per character into an accumulator and emits a byte whenever
 * eight bits are waiting.
 */
#include "lib/b64url.h"

#include <array>

namespace nimbra::core {
namespace {

constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::int8_t, 256> make_reverse() {
  std::array<std::int8_t, 256> table{};
  // Every byte outside the alphabet stays -1, which decode treats as refusal; '=' is one of them,
  // so padded text fails.
  table.fill(-1);
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(Alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr auto Reverse = make_reverse();

}  // namespace

std::string b64url_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(b64url_encoded_size(bytes.size()));
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    out += Alphabet[v >> 18 & 63];
    out += Alphabet[v >> 12 & 63];
    out += Alphabet[v >> 6 & 63];
    out += Alphabet[v & 63];
  }
  // Example: 5 bytes give one full group (4 characters), then rest 2 gives 3 more, 7 in all,
  // matching b64url_encoded_size(5) = 4 + 3.
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t v = bytes[i] << 16;
    out += Alphabet[v >> 18 & 63];
    out += Alphabet[v >> 12 & 63];
  } else if (rest == 2) {
    const std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8;
    out += Alphabet[v >> 18 & 63];
    out += Alphabet[v >> 12 & 63];
    out += Alphabet[v >> 6 & 63];
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> b64url_decode(std::string_view text) {
  // A 4k+1 length leaves one final character, only 6 bits, which can never complete a byte; 4k+2
  // and 4k+3 end in one or two bytes.
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    const int v = Reverse[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    // At most 13 unread bits are pending here (7 left over plus 6 new), so the 24-bit mask only
    // drops bits already emitted and acc never overflows.
    acc = (acc << 6 | static_cast<std::uint32_t>(v)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  // Leftover bits (fewer than 8) are the spare low bits of the last
  // character: ignored, not checked to be zero.
  return out;
}

}  // namespace nimbra::core
