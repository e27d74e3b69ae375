// BLAKE3: plain hashing and key derivation, any input length, extendable output.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace nimbra::core {

inline constexpr std::size_t Blake3OutLen = 32;

// Incremental hasher. Feeding the input in any split gives the same output as
// feeding it at once. The destructor wipes the state, since in key-derivation
// mode it holds key material.
class Blake3Hasher {
 public:
  Blake3Hasher();                                  // plain hashing mode
  static Blake3Hasher derive_key(std::string_view context);  // key-derivation mode
  Blake3Hasher(const Blake3Hasher&) = default;
  Blake3Hasher& operator=(const Blake3Hasher&) = default;
  ~Blake3Hasher();

  void update(std::span<const std::uint8_t> input);
  void update(std::string_view input);
  // Fills `out` with the first out.size() bytes of the extendable output; the
  // first 32 are the default-length result. Does not change the hasher's
  // state, so more input may follow.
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
  // One chaining value per completed subtree; 54 levels cover 2^64 bytes.
  std::array<std::array<std::uint32_t, 8>, 54> cv_stack_;
  std::uint8_t cv_stack_len_ = 0;
  std::uint32_t flags_;
};

std::array<std::uint8_t, 32> blake3_hash(std::span<const std::uint8_t> input);
// Key-derivation mode: 32 bytes derived from `key_material` under `context`.
void blake3_derive_key(std::span<std::uint8_t, 32> out, std::string_view context,
                       std::span<const std::uint8_t> key_material);

}  // namespace nimbra::core
