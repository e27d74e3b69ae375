// BLAKE3: plain hashing and key derivation, any input length, 32-byte output.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace nimbra::core {

inline constexpr std::size_t Blake3OutLen = 32;

class Blake3Hasher {
 public:
  Blake3Hasher();                                  // plain hashing mode
  static Blake3Hasher derive_key(std::string_view context);  // key-derivation mode
  ~Blake3Hasher();

  void update(std::span<const std::uint8_t> input);
  void update(std::string_view input);
  // Up to 64 bytes of output; does not change the hasher's state.
  void finalize(std::span<std::uint8_t> out) const;

 private:
  struct ChunkState {
    std::array<std::uint32_t, 8> cv;
    std::uint64_t chunk_counter;
    std::array<std::uint8_t, 64> block;
    std::uint8_t block_len;
    std::uint8_t blocks_compressed;
    std::uint32_t flags;
  };
  explicit Blake3Hasher(const std::array<std::uint32_t, 8>& key, std::uint32_t flags);

  std::array<std::uint32_t, 8> key_;
  ChunkState chunk_;
  std::array<std::array<std::uint32_t, 8>, 54> cv_stack_;
  std::uint8_t cv_stack_len_ = 0;
  std::uint32_t flags_;
};

std::array<std::uint8_t, 32> blake3_hash(std::span<const std::uint8_t> input);
// Key-derivation mode: 32 bytes derived from `key_material` under `context`.
void blake3_derive_key(std::span<std::uint8_t, 32> out, std::string_view context,
                       std::span<const std::uint8_t> key_material);

}  // namespace nimbra::core
