// BLAKE3 against the b3sum tool on random inputs (runs it through popen).
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/blake3.h"
#include "../vectors.h"

namespace nimbra::core {
namespace {

using test::to_hex;

// --- Cross-check with the b3sum tool on random inputs ---------------------

std::string find_b3sum() {
  // Searches each PATH directory in order for an executable b3sum, as a shell would. With no PATH
  // it falls back to the usual system directories, and an empty result makes SetUp skip the test.
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::stringstream ss(dirs);
  for (std::string dir; std::getline(ss, dir, ':');) {
    std::filesystem::path candidate = std::filesystem::path(dir) / "b3sum";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

// Runs the command through the shell and collects all of its standard output. If popen fails, the
// result is an empty string.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  int status = ::pclose(pipe);
  // A nonzero exit comes back as text starting with "exit status", which never equals a hex
  // digest, so the comparison fails and shows the output.
  if (status != 0) return "exit status " + std::to_string(status) + ": " + out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

class Blake3B3sumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    b3sum_ = find_b3sum();
    // After a skip, dir_ is still empty, so TearDown has nothing to remove.
    if (b3sum_.empty()) GTEST_SKIP() << "b3sum not installed";
    // The process id and the test name keep concurrent test processes and separate tests from
    // sharing one directory.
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
    // Each call reseeds, so every test gets the same inputs in the same order, and the tests pick
    // inputs by position.
    std::mt19937_64 rng(0x6e696d627261ULL);
    // BLAKE3 works in 64-byte blocks and 1024-byte chunks. Lengths 64 and 65 straddle a block,
    // 1024 and 1025 straddle a chunk, and the larger lengths build trees of several levels.
    std::vector<std::size_t> lens = {0,    1,     64,    65,    1024,   1025,
                                     2047, 4097,  65536, 65537, 131071, 200000};
    std::uniform_int_distribution<std::size_t> any_len(0, 200000);
    // Four random lengths are appended, giving 16 inputs in all.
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
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before b3sum reads it.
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
    // With --no-names, b3sum prints only the lowercase hex digest, the same form that to_hex
    // produces.
    EXPECT_EQ(to_hex(blake3_hash(inputs[i])), run(b3sum_ + " --no-names '" + file + "'"));
  }
}

TEST_F(Blake3B3sumTest, LongOutputMatches) {
  // 200 bytes spans four root output blocks, beyond what the vector file holds.
  auto inputs = random_inputs();
  // These indices pick the lengths 0, 1025 and 200000.
  for (std::size_t i : {0u, 5u, 11u}) {
    SCOPED_TRACE("input length " + std::to_string(inputs[i].size()));
    std::string file = write_file(inputs[i], i);
    Blake3Hasher hasher;
    hasher.update(inputs[i]);
    // Asking finalize for 200 bytes exercises extended output, and -l 200 asks b3sum for the same
    // length.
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
    // Contexts are cycled by index, so input 5 (length 1025) is paired with the 1500-byte context.
    const std::string& context = contexts[i % contexts.size()];
    SCOPED_TRACE("input length " + std::to_string(inputs[i].size()) + ", context length " +
                 std::to_string(context.size()));
    std::string file = write_file(inputs[i], i);
    std::array<std::uint8_t, 32> out{};
    blake3_derive_key(out, context, inputs[i]);
    // The context is passed inside single quotes, and none of the listed contexts contains a
    // quote.
    EXPECT_EQ(to_hex(out),
              run(b3sum_ + " --no-names --derive-key '" + context + "' '" + file + "'"));
  }
}

}  // namespace
}  // namespace nimbra::core
