// Portable BLAKE3 following the algorithm's paper: 1024-byte chunks of 64-byte
// blocks, a binary tree of parent nodes merged lazily through a stack of
// chaining values, and the root node compressed last with the ROOT flag.
#include "crypto/blake3.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace nimbra::core {
namespace {

using Words8 = std::array<std::uint32_t, 8>;
using Words16 = std::array<std::uint32_t, 16>;

constexpr std::size_t BlockLen = 64;
constexpr std::size_t ChunkLen = 1024;

constexpr std::uint32_t ChunkStart = 1u << 0;
constexpr std::uint32_t ChunkEnd = 1u << 1;
constexpr std::uint32_t Parent = 1u << 2;
constexpr std::uint32_t Root = 1u << 3;
constexpr std::uint32_t DeriveKeyContext = 1u << 5;
constexpr std::uint32_t DeriveKeyMaterial = 1u << 6;

constexpr Words8 Iv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                       0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

constexpr std::array<std::uint8_t, 16> MsgPermutation = {2, 6,  3,  10, 7, 0,  4,  13,
                                                         1, 11, 12, 5,  9, 14, 15, 8};

constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Byte-wise so the result does not depend on the host's endianness or alignment.
std::uint32_t load_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

void store_le32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

Words16 block_words(const std::array<std::uint8_t, BlockLen>& block) {
  Words16 m;
  for (std::size_t i = 0; i < 16; ++i) m[i] = load_le32(block.data() + 4 * i);
  return m;
}

void g(Words16& s, int a, int b, int c, int d, std::uint32_t mx, std::uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 7);
}

void round_fn(Words16& s, const Words16& m) {
  g(s, 0, 4, 8, 12, m[0], m[1]);
  g(s, 1, 5, 9, 13, m[2], m[3]);
  g(s, 2, 6, 10, 14, m[4], m[5]);
  g(s, 3, 7, 11, 15, m[6], m[7]);
  g(s, 0, 5, 10, 15, m[8], m[9]);
  g(s, 1, 6, 11, 12, m[10], m[11]);
  g(s, 2, 7, 8, 13, m[12], m[13]);
  g(s, 3, 4, 9, 14, m[14], m[15]);
}

// Full 16-word output; the first 8 words are the chaining value, all 16 are
// used only for root output blocks.
Words16 compress(const Words8& cv, const Words16& block, std::uint64_t counter,
                 std::uint32_t block_len, std::uint32_t flags) {
  Words16 s = {cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7],
               Iv[0], Iv[1], Iv[2], Iv[3],
               static_cast<std::uint32_t>(counter), static_cast<std::uint32_t>(counter >> 32),
               block_len, flags};
  Words16 m = block;
  for (int r = 0; r < 7; ++r) {
    round_fn(s, m);
    if (r == 6) break;
    Words16 permuted;
    for (std::size_t i = 0; i < 16; ++i) permuted[i] = m[MsgPermutation[i]];
    m = permuted;
  }
  for (std::size_t i = 0; i < 8; ++i) {
    s[i] ^= s[i + 8];
    s[i + 8] ^= cv[i];
  }
  return s;
}

Words8 first8(const Words16& w) {
  Words8 out;
  std::copy_n(w.begin(), 8, out.begin());
  return out;
}

// What the last compression of a node needs. Kept unevaluated so the caller
// decides whether the node is the root (ROOT flag, extendable output) or an
// inner node (plain chaining value).
struct Output {
  Words8 input_cv;
  Words16 block;
  std::uint64_t counter;
  std::uint32_t block_len;
  std::uint32_t flags;

  Words8 chaining_value() const { return first8(compress(input_cv, block, counter, block_len, flags)); }

  void root_bytes(std::span<std::uint8_t> out) const {
    std::uint64_t output_block = 0;
    std::size_t pos = 0;
    while (pos < out.size()) {
      // The counter here numbers the 64-byte output blocks of the root, not chunks.
      Words16 w = compress(input_cv, block, output_block++, block_len, flags | Root);
      for (std::size_t i = 0; i < 16 && pos < out.size(); ++i) {
        std::uint8_t word[4];
        store_le32(word, w[i]);
        std::size_t n = std::min<std::size_t>(4, out.size() - pos);
        std::memcpy(out.data() + pos, word, n);
        pos += n;
      }
      sodium_memzero(w.data(), sizeof w);
    }
  }
};

Output parent_output(const Words8& left, const Words8& right, const Words8& key,
                     std::uint32_t flags) {
  Words16 block;
  std::copy(left.begin(), left.end(), block.begin());
  std::copy(right.begin(), right.end(), block.begin() + 8);
  return Output{key, block, 0, static_cast<std::uint32_t>(BlockLen), flags | Parent};
}

// The chunk state type is private to the hasher; templates let these helpers
// take it without naming it.
template <class Chunk>
std::size_t chunk_len(const Chunk& c) {
  return BlockLen * c.blocks_compressed + c.block_len;
}

template <class Chunk>
void chunk_reset(Chunk& c, const Words8& key, std::uint64_t counter, std::uint32_t flags) {
  c.cv = key;
  c.chunk_counter = counter;
  c.block.fill(0);
  c.block_len = 0;
  c.blocks_compressed = 0;
  c.flags = flags;
}

template <class Chunk>
std::uint32_t chunk_start_flag(const Chunk& c) {
  return c.blocks_compressed == 0 ? ChunkStart : 0;
}

template <class Chunk>
void chunk_update(Chunk& c, std::span<const std::uint8_t> input) {
  while (!input.empty()) {
    // A full block is compressed only once more input shows it is not the
    // chunk's last block, which must carry CHUNK_END instead.
    if (c.block_len == BlockLen) {
      c.cv = first8(compress(c.cv, block_words(c.block), c.chunk_counter,
                             static_cast<std::uint32_t>(BlockLen), c.flags | chunk_start_flag(c)));
      ++c.blocks_compressed;
      c.block.fill(0);
      c.block_len = 0;
    }
    std::size_t take = std::min(BlockLen - c.block_len, input.size());
    std::memcpy(c.block.data() + c.block_len, input.data(), take);
    c.block_len = static_cast<std::uint8_t>(c.block_len + take);
    input = input.subspan(take);
  }
}

template <class Chunk>
Output chunk_output(const Chunk& c) {
  return Output{c.cv, block_words(c.block), c.chunk_counter, c.block_len,
                c.flags | chunk_start_flag(c) | ChunkEnd};
}

}  // namespace

Blake3Hasher::Blake3Hasher() : Blake3Hasher(Iv, 0) {}

Blake3Hasher::Blake3Hasher(const std::array<std::uint32_t, 8>& key, std::uint32_t flags)
    : key_(key), chunk_{}, cv_stack_{}, flags_(flags) {
  chunk_reset(chunk_, key_, 0, flags_);
}

Blake3Hasher Blake3Hasher::derive_key(std::string_view context) {
  Blake3Hasher context_hasher(Iv, DeriveKeyContext);
  context_hasher.update(context);
  std::array<std::uint8_t, 32> context_key;
  context_hasher.finalize(context_key);
  Words8 key;
  for (std::size_t i = 0; i < 8; ++i) key[i] = load_le32(context_key.data() + 4 * i);
  Blake3Hasher hasher(key, DeriveKeyMaterial);
  sodium_memzero(context_key.data(), context_key.size());
  sodium_memzero(key.data(), sizeof key);
  return hasher;
}

Blake3Hasher::~Blake3Hasher() {
  sodium_memzero(&key_, sizeof key_);
  sodium_memzero(&chunk_, sizeof chunk_);
  sodium_memzero(&cv_stack_, sizeof cv_stack_);
}

void Blake3Hasher::update(std::string_view input) {
  update(std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
}

void Blake3Hasher::update(std::span<const std::uint8_t> input) {
  while (!input.empty()) {
    // Like blocks within a chunk, a full chunk is closed only when more input
    // arrives, because the final chunk may turn out to be the root.
    if (chunk_len(chunk_) == ChunkLen) {
      Words8 cv = chunk_output(chunk_).chaining_value();
      std::uint64_t total_chunks = chunk_.chunk_counter + 1;
      // Every trailing zero bit of the chunk count is a completed subtree
      // whose two halves can be merged now.
      while ((total_chunks & 1) == 0) {
        cv = parent_output(cv_stack_[--cv_stack_len_], cv, key_, flags_).chaining_value();
        total_chunks >>= 1;
      }
      cv_stack_[cv_stack_len_++] = cv;
      chunk_reset(chunk_, key_, chunk_.chunk_counter + 1, flags_);
    }
    std::size_t take = std::min(ChunkLen - chunk_len(chunk_), input.size());
    chunk_update(chunk_, input.first(take));
    input = input.subspan(take);
  }
}

void Blake3Hasher::finalize(std::span<std::uint8_t> out) const {
  Output output = chunk_output(chunk_);
  for (std::size_t i = cv_stack_len_; i > 0; --i) {
    output = parent_output(cv_stack_[i - 1], output.chaining_value(), key_, flags_);
  }
  output.root_bytes(out);
  sodium_memzero(&output, sizeof output);
}

std::array<std::uint8_t, 32> blake3_hash(std::span<const std::uint8_t> input) {
  Blake3Hasher hasher;
  hasher.update(input);
  std::array<std::uint8_t, 32> out;
  hasher.finalize(out);
  return out;
}

void blake3_derive_key(std::span<std::uint8_t, 32> out, std::string_view context,
                       std::span<const std::uint8_t> key_material) {
  Blake3Hasher hasher = Blake3Hasher::derive_key(context);
  hasher.update(key_material);
  hasher.finalize(out);
}

}  // namespace nimbra::core
