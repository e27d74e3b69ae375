// Unpadded base64url (RFC 4648 section 5), the text form of every binary
// value on the wire and on disk.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nimbra::core {

std::string b64url_encode(std::span<const std::uint8_t> bytes);
// Nothing for a length of 4k+1 or any character outside the alphabet
// (padding included). Spare low bits of the last character are ignored.
std::optional<std::vector<std::uint8_t>> b64url_decode(std::string_view text);
// Length of the text that b64url_encode gives for `byte_count` bytes.
constexpr std::size_t b64url_encoded_size(std::size_t byte_count) {
  return byte_count / 3 * 4 + (byte_count % 3 == 0 ? 0 : byte_count % 3 + 1);
}

}  // namespace nimbra::core
