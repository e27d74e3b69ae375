// What opening a received text costs next to the primitives it is made of.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "crypto/blake3.h"
#include "crypto/chain.h"
#include "lib/b64url.h"

namespace {

using namespace nimbra::core;

// One 100-byte text is sealed for every stream message and also for the primitives floor, so both
// measure the same payload size.
const std::string Text(100, 'x');

// Holds the sealed messages and the receiver state from before any of them; copying start back
// rewinds the receiver to counter 0 with no skipped keys.
struct Stream {
  std::vector<Sealed> sealed;
  RecvChain start;
};

// Seals `count` texts on a fresh chain and keeps the receiver at position 0.
Stream make_stream(std::size_t count) {
  Key32 key;
  key.bytes.fill(0x42);
  // Sender and receiver get the same room, device id, key and starting counter, so the receiver
  // derives the same message keys the sender used.
  SendChain send{"c8UyorJENwec8tE_3OKx7mT7D-W_PmDtkHW2EdCvxas", "PeerDeviceId1111111111", key, 0};
  Stream s;
  s.start = RecvChain{send.room, send.did, {}, key, 0};
  for (std::size_t i = 0; i < count; ++i) s.sealed.push_back(seal_next(send, Text));
  return s;
}

void run_stream(benchmark::State& state, std::uint32_t stride) {
  // Stride 1 opens indices 0 to 4096 in order. Stride 65 opens 64, 129, and so on up to 266239,
  // each exactly SkipWindow past the next expected counter, so every open also stores 64 skipped
  // keys; the cap trims the map once it passes 2048.
  const Stream s = make_stream(stride * 4096 + 1);
  RecvChain chain = s.start;
  std::uint32_t next = stride - 1;
  for (auto _ : state) {
    // Once past the end, the receiver is rewound outside the timed region, so the reset is not
    // counted.
    if (next >= s.sealed.size()) {
      state.PauseTiming();
      chain = s.start;
      next = stride - 1;
      state.ResumeTiming();
    }
    auto opened = open_message(chain, next, s.sealed[next].blob);
    if (!opened) state.SkipWithError("did not open");
    benchmark::DoNotOptimize(opened);
    next += stride;
  }
}

void BM_OpenMessageInOrder(benchmark::State& state) { run_stream(state, 1); }
void BM_OpenMessage64Ahead(benchmark::State& state) { run_stream(state, 65); }

// The floor: two BLAKE3 key derivations and one XChaCha20-Poly1305 open.
void BM_Primitives(benchmark::State& state) {
  Key32 chain_key;
  chain_key.bytes.fill(0x42);
  Key32 message_key, next_key;
  std::vector<std::uint8_t> nonce(24, 1), aad(72, 2), sealed(Text.size() + 16), plain(Text.size());
  unsigned long long len = 0;
  // Sealed once with the chain key itself, and the loop opens with that same key, so the open
  // always authenticates while the two derivations add only their BLAKE3 cost.
  crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &len, reinterpret_cast<const std::uint8_t*>(Text.data()),
                                             Text.size(), aad.data(), aad.size(), nullptr, nonce.data(),
                                             chain_key.data());
  for (auto _ : state) {
    blake3_derive_key(message_key.bytes, "nimbra.v2.msg", chain_key.span());
    blake3_derive_key(next_key.bytes, "nimbra.v2.chain", chain_key.span());
    const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &len, nullptr, sealed.data(),
                                                              sealed.size(), aad.data(), aad.size(), nonce.data(),
                                                              chain_key.data());
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(message_key);
    benchmark::DoNotOptimize(next_key);
  }
}

BENCHMARK(BM_Primitives);
BENCHMARK(BM_OpenMessageInOrder);
BENCHMARK(BM_OpenMessage64Ahead);

}  // namespace

BENCHMARK_MAIN();
