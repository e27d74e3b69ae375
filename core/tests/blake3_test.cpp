// BLAKE3 against the algorithm's published test vectors (the b3sum
// cross-check is in posix/blake3_b3sum_test.cpp).
#include "crypto/blake3.h"
#include "vectors.h"

#include <gtest/gtest.h>

#include <array>
#include <boost/json.hpp>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace nimbra::core {
namespace {

namespace json = boost::json;

using test::to_hex;

struct VectorCase {
  std::size_t input_len;
  // Both hex strings should be 128 characters (64 bytes); FileCoversTreeShapes checks this.
  std::string hash;        // first 64 bytes of output, hex
  std::string derive_key;  // first 64 bytes of output, hex
};

struct VectorFile {
  std::string context;
  std::vector<VectorCase> cases;
};

const VectorFile& vectors() {
  // Parsed once on first use and shared by every test below.
  static const VectorFile file = [] {
    std::ifstream in(NIMBRA_BLAKE3_VECTORS_FILE);
    std::stringstream text;
    text << in.rdbuf();
    json::value root = json::parse(text.str());
    VectorFile f;
    f.context = json::value_to<std::string>(root.at("context_string"));
    for (const json::value& c : root.at("cases").as_array()) {
      f.cases.push_back({static_cast<std::size_t>(c.at("input_len").to_number<std::uint64_t>()),
                         json::value_to<std::string>(c.at("hash")),
                         json::value_to<std::string>(c.at("derive_key"))});
    }
    return f;
  }();
  return file;
}

std::vector<std::uint8_t> pattern_input(std::size_t len) {
  std::vector<std::uint8_t> input(len);
  // Byte i is i mod 251, so the pattern repeats every 251 bytes; the expected hashes are taken
  // over this exact input.
  for (std::size_t i = 0; i < len; ++i) input[i] = static_cast<std::uint8_t>(i % 251);
  return input;
}

// Feeds `input` in pieces of `piece` bytes (0: all at once), alternating the
// two update overloads, and finalizes between pieces to show that reading the
// output leaves the state alone.
void feed(Blake3Hasher& hasher, std::span<const std::uint8_t> input, std::size_t piece) {
  if (piece == 0) {
    hasher.update(input);
    return;
  }
  // Finalizing into scratch after each piece must not change the state, or the hash read at the
  // end would differ.
  std::array<std::uint8_t, 64> scratch;
  bool as_text = false;
  while (!input.empty()) {
    auto part = input.first(std::min(piece, input.size()));
    if (as_text) {
      hasher.update(std::string_view(reinterpret_cast<const char*>(part.data()), part.size()));
    } else {
      hasher.update(part);
    }
    // Alternating the span and string_view overloads covers both under every split size.
    as_text = !as_text;
    hasher.finalize(scratch);
    input = input.subspan(part.size());
  }
}

class Blake3VectorTest : public ::testing::TestWithParam<std::size_t> {};

TEST(Blake3Vectors, FileCoversTreeShapes) {
  // The trimmed file must still hold the lengths that exercise chunk and
  // tree boundaries; losing them silently would weaken every test below.
  std::vector<std::size_t> lens;
  for (const VectorCase& c : vectors().cases) lens.push_back(c.input_len);
  // These lengths sit on and just past multiples of the 1024-byte chunk, where the hash tree
  // changes shape.
  for (std::size_t want : {0, 1, 1023, 1024, 1025, 2048, 2049, 3072, 3073, 4096, 4097, 5120, 5121,
                           6144, 6145, 7168, 7169, 8192, 8193, 16384, 31744, 102400}) {
    EXPECT_NE(std::find(lens.begin(), lens.end(), want), lens.end()) << want;
  }
  for (const VectorCase& c : vectors().cases) {
    EXPECT_EQ(c.hash.size(), 128u) << c.input_len;
    EXPECT_EQ(c.derive_key.size(), 128u) << c.input_len;
  }
}

TEST_P(Blake3VectorTest, HashMatches) {
  for (const VectorCase& c : vectors().cases) {
    SCOPED_TRACE("input_len " + std::to_string(c.input_len));
    std::vector<std::uint8_t> input = pattern_input(c.input_len);
    Blake3Hasher hasher;
    feed(hasher, input, GetParam());
    std::array<std::uint8_t, 64> out64;
    // Reading 64 bytes and then 32 from the same hasher checks that a shorter output is the prefix
    // of a longer one; the one-shot blake3_hash must agree too.
    hasher.finalize(out64);
    EXPECT_EQ(to_hex(out64), c.hash);
    std::array<std::uint8_t, 32> out32;
    hasher.finalize(out32);
    EXPECT_EQ(to_hex(out32), c.hash.substr(0, 64));
    EXPECT_EQ(to_hex(blake3_hash(input)), c.hash.substr(0, 64));
  }
}

TEST_P(Blake3VectorTest, DeriveKeyMatches) {
  for (const VectorCase& c : vectors().cases) {
    SCOPED_TRACE("input_len " + std::to_string(c.input_len));
    std::vector<std::uint8_t> input = pattern_input(c.input_len);
    // Key derivation mode takes the context at construction; the one-shot blake3_derive_key is
    // checked against the same expected bytes.
    Blake3Hasher hasher = Blake3Hasher::derive_key(vectors().context);
    feed(hasher, input, GetParam());
    std::array<std::uint8_t, 64> out64;
    hasher.finalize(out64);
    EXPECT_EQ(to_hex(out64), c.derive_key);
    std::array<std::uint8_t, 32> out32;
    hasher.finalize(out32);
    EXPECT_EQ(to_hex(out32), c.derive_key.substr(0, 64));
    std::array<std::uint8_t, 32> derived{};
    blake3_derive_key(derived, vectors().context, input);
    EXPECT_EQ(to_hex(derived), c.derive_key.substr(0, 64));
  }
}

// Sizes 63, 64 and 65 straddle the 64-byte block, and 1023 ends just short of a chunk; 0 feeds the
// whole input in one update.
INSTANTIATE_TEST_SUITE_P(Pieces, Blake3VectorTest, ::testing::Values(0, 1, 63, 64, 65, 1023),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           // A parameter of 0 is named Whole, any other N is named PiecesN.
                           return info.param == 0 ? std::string("Whole")
                                                  : "Pieces" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace nimbra::core
