// BLAKE3 against the algorithm's published test vectors and against b3sum.
#include "crypto/blake3.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace nimbra::core {
namespace {

namespace json = boost::json;

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char Digits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += Digits[b >> 4];
    out += Digits[b & 15];
  }
  return out;
}

struct VectorCase {
  std::size_t input_len;
  std::string hash;        // first 64 bytes of output, hex
  std::string derive_key;  // first 64 bytes of output, hex
};

struct VectorFile {
  std::string context;
  std::vector<VectorCase> cases;
};

const VectorFile& vectors() {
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
  std::array<std::uint8_t, 64> scratch;
  bool as_text = false;
  while (!input.empty()) {
    auto part = input.first(std::min(piece, input.size()));
    if (as_text) {
      hasher.update(std::string_view(reinterpret_cast<const char*>(part.data()), part.size()));
    } else {
      hasher.update(part);
    }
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

INSTANTIATE_TEST_SUITE_P(Pieces, Blake3VectorTest, ::testing::Values(0, 1, 63, 64, 65, 1023),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return info.param == 0 ? std::string("Whole")
                                                  : "Pieces" + std::to_string(info.param);
                         });

// --- Cross-check with the b3sum tool on random inputs ---------------------

std::string find_b3sum() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::stringstream ss(dirs);
  for (std::string dir; std::getline(ss, dir, ':');) {
    std::filesystem::path candidate = std::filesystem::path(dir) / "b3sum";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  int status = ::pclose(pipe);
  if (status != 0) return "exit status " + std::to_string(status) + ": " + out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

class Blake3B3sumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    b3sum_ = find_b3sum();
    if (b3sum_.empty()) GTEST_SKIP() << "b3sum not installed";
    dir_ = std::filesystem::temp_directory_path() /
           ("nimbra_blake3_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Random inputs around the chunk and tree boundaries plus a few large
  // ones; fixed seed so a failure reproduces.
  static std::vector<std::vector<std::uint8_t>> random_inputs() {
    std::mt19937_64 rng(0x6e696d627261ULL);
    std::vector<std::size_t> lens = {0,    1,     64,    65,    1024,   1025,
                                     2047, 4097,  65536, 65537, 131071, 200000};
    std::uniform_int_distribution<std::size_t> any_len(0, 200000);
    for (int i = 0; i < 4; ++i) lens.push_back(any_len(rng));
    std::vector<std::vector<std::uint8_t>> inputs;
    for (std::size_t len : lens) {
      std::vector<std::uint8_t> bytes(len);
      for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
      inputs.push_back(std::move(bytes));
    }
    return inputs;
  }

  std::string write_file(const std::vector<std::uint8_t>& bytes, std::size_t index) {
    std::filesystem::path p = dir_ / ("input" + std::to_string(index));
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return p.string();
  }

  std::string b3sum_;
  std::filesystem::path dir_;
};

TEST_F(Blake3B3sumTest, HashMatches) {
  auto inputs = random_inputs();
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE("input length " + std::to_string(inputs[i].size()));
    std::string file = write_file(inputs[i], i);
    EXPECT_EQ(to_hex(blake3_hash(inputs[i])), run(b3sum_ + " --no-names '" + file + "'"));
  }
}

TEST_F(Blake3B3sumTest, LongOutputMatches) {
  // 200 bytes spans four root output blocks, beyond what the vector file holds.
  auto inputs = random_inputs();
  for (std::size_t i : {0u, 5u, 11u}) {
    SCOPED_TRACE("input length " + std::to_string(inputs[i].size()));
    std::string file = write_file(inputs[i], i);
    Blake3Hasher hasher;
    hasher.update(inputs[i]);
    std::vector<std::uint8_t> out(200);
    hasher.finalize(out);
    EXPECT_EQ(to_hex(out), run(b3sum_ + " --no-names -l 200 '" + file + "'"));
  }
}

TEST_F(Blake3B3sumTest, DeriveKeyMatches) {
  // The labels this system derives keys under, plus a context longer than one
  // chunk so the context hash itself needs the tree.
  std::vector<std::string> contexts = {"nimbra.room.v2", "nimbra.v2.a2b", "nimbra.v2.b2a",
                                       "nimbra.v2.msg", "nimbra.v2.chain", std::string(1500, 'c')};
  auto inputs = random_inputs();
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const std::string& context = contexts[i % contexts.size()];
    SCOPED_TRACE("input length " + std::to_string(inputs[i].size()) + ", context length " +
                 std::to_string(context.size()));
    std::string file = write_file(inputs[i], i);
    std::array<std::uint8_t, 32> out{};
    blake3_derive_key(out, context, inputs[i]);
    EXPECT_EQ(to_hex(out),
              run(b3sum_ + " --no-names --derive-key '" + context + "' '" + file + "'"));
  }
}

}  // namespace
}  // namespace nimbra::core
