/*
 * Implements the shared test helpers. The JSON vector file at NIMBRA_VECTORS_FILE is parsed once,
 * on first use, and the hex helpers convert between vector strings and bytes.
 */
#include "vectors.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace nimbra::core::test {

const boost::json::object& vectors() {
  // The function-local static is initialized once, even with concurrent first calls. A failed read
  // throws, so tests that depend on the vectors stop with an error instead of seeing an empty
  // object.
  static const boost::json::object loaded = [] {
    std::ifstream in(NIMBRA_VECTORS_FILE, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " NIMBRA_VECTORS_FILE);
    std::stringstream text;
    text << in.rdbuf();
    return boost::json::parse(text.str()).as_object();
  }();
  return loaded;
}

std::string str(const boost::json::value& v) { return std::string(v.as_string()); }

std::vector<std::uint8_t> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex length");
  std::vector<std::uint8_t> out(hex.size() / 2);
  // Each pair of characters parses in base 16, so "a0" gives 160.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (const auto b : bytes) {
    // High nibble first and in lowercase, so the byte 0xA0 becomes "a0", the form the vectors and
    // b3sum use.
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

Key32 key_from_hex(std::string_view hex) {
  const auto bytes = from_hex(hex);
  if (bytes.size() != 32) throw std::invalid_argument("key is not 32 bytes");
  Key32 key;
  std::copy(bytes.begin(), bytes.end(), key.bytes.begin());
  return key;
}

}  // namespace nimbra::core::test
