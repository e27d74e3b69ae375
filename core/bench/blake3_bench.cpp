// BLAKE3 costs that matter here: each message takes two 32-byte key
// derivations, and hashing covers short texts and larger payloads.
// No main here: the bench target supplies one (benchmark_main or BENCHMARK_MAIN
// in a single file).
#include "crypto/blake3.h"

#include <benchmark/benchmark.h>

#include <array>
#include <vector>

namespace {

using nimbra::core::blake3_derive_key;
using nimbra::core::blake3_hash;

void BM_Blake3DeriveKey32(benchmark::State& state) {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  for (auto _ : state) {
    // Chain the output back in, the way a message chain steps its key.
    blake3_derive_key(key, "nimbra.v2.chain", key);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_Blake3DeriveKey32);

void BM_Blake3Hash(benchmark::State& state) {
  std::vector<std::uint8_t> input(static_cast<std::size_t>(state.range(0)));
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>(i % 251);
  for (auto _ : state) {
    auto out = blake3_hash(input);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Blake3Hash)->Arg(100)->Arg(64 * 1024);

}  // namespace
