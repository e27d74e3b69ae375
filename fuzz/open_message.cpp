// Opening sealed texts on one link: a sender and a receiver share the chain
// key of the known-answer file, and the input is a list of operations
// (one byte each, then its arguments):
//   0 len bytes         the sender seals `bytes` (need not be UTF-8)
//   1 k                 the sender uses up k%100+1 counters without sending
//   2 i                 deliver stored genuine message i%count
//   3 i how ...         deliver message i%count altered: how%6 picks a
//                       change of the blob (see `mutate`) or, for 5, a
//                       counter moved by a signed byte
//   4 mode u32 len blob deliver `blob` at an absolute counter (mode even) or
//                       at the receiver's next counter plus a signed offset
// Messages stored at the start: the four of the known-answer file (n 0..3).
//
// A small model of the receiver predicts each result exactly: which counters
// still open, the next expected one, and the kept skipped keys.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "crypto/chain.h"
#include "fuzz_support.h"
#include "lib/b64url.h"
#include "lib/utf8.h"

namespace {

using namespace nimbra;

constexpr std::string_view Room = "c8UyorJENwec8tE_3OKx7mT7D-W_PmDtkHW2EdCvxas";
constexpr std::string_view SenderDid = "PeerDeviceId1111111111";
constexpr std::uint8_t FirstChainKey[32] = {
    0x7c, 0x49, 0xe0, 0x6b, 0x81, 0xb4, 0x66, 0x64, 0x77, 0x9f, 0x50, 0x2d, 0x74, 0x23, 0x2a, 0x3e,
    0xfc, 0x7e, 0xa4, 0x92, 0x4a, 0x31, 0x14, 0x86, 0x32, 0x71, 0x40, 0x35, 0x6f, 0xc6, 0xa5, 0xe0};

struct Stored {
  std::uint32_t n;
  std::string blob;
  std::string plaintext;
};

const std::vector<Stored>& known_answers() {
  static const std::vector<Stored> messages = {
      {0, "34JeBMF1lpboahEX7lkha1D0OzbwaoBWnov0byQ2gxZHm0Y4581AhQ", ""},
      {1, "2DP8lEXF8czZhpUosRRpxNgvpZFukb3EXg2dXdLtUNejYToZAQhIrFcOQbNs", "hello"},
      {2,
       "jXo358yKVHY3TejTyPJvEgyiTLNNq2G27E-sxYDU9oWh83Zzh8Ir9R4SdtcA5P1Cy7BSDrcslt6XG0_malBsH8UMAkviKJucbA4AkEmyc878",
       "{\"mid\":\"m1\",\"text\":\"h\xC3\xA9llo\\nw\xC3\xB6rld \xF0\x9F\x8E\x89\"}"},
      {3, "V39n_thzCTTaaEFSaPPCxlFkkBjTWEcLLp93IfME3N8m_Mk9xkxI-sob9rJM", "third"},
  };
  return messages;
}

// What the receiver is expected to hold.
struct Model {
  std::uint32_t next = 0;
  std::set<std::uint32_t> skipped;

  bool openable(std::uint32_t m) const {
    return skipped.contains(m) || (m >= next && m - next <= core::SkipWindow);
  }
  // Any attempt at a stored key uses it up; any attempt inside the window
  // stores the keys it passes over; only a successful one moves past m.
  void attempt(std::uint32_t m, bool decrypted) {
    if (skipped.erase(m) != 0) return;
    if (m < next || m - next > core::SkipWindow) return;
    while (next < m) skipped.insert(next++);
    while (skipped.size() > core::MaxSkippedKeys) skipped.erase(skipped.begin());
    if (decrypted) ++next;
  }
};

struct Harness {
  core::SendChain sender;
  core::RecvChain receiver;
  Model model;
  std::vector<Stored> stored = known_answers();
  std::set<std::uint32_t> opened;

  Harness() {
    core::Key32 key;
    std::copy(std::begin(FirstChainKey), std::end(FirstChainKey), key.bytes.begin());
    sender = core::SendChain{std::string(Room), std::string(SenderDid), key, 0};
    receiver.room = Room;
    receiver.did = SenderDid;
    receiver.chain_key = key;
  }

  // The genuine message whose ciphertext `payload` carries at counter m, if
  // any: texts that differ only in ignored spare bits decode alike.
  const Stored* genuine(std::uint32_t m, std::string_view payload) const {
    const auto bytes = core::b64url_decode(payload);
    if (!bytes) return nullptr;
    for (const Stored& s : stored) {
      if (s.n == m && core::b64url_decode(s.blob) == bytes) return &s;
    }
    return nullptr;
  }

  void deliver(std::uint32_t m, std::string_view payload) {
    const Stored* real = genuine(m, payload);
    const bool decrypts = real != nullptr && model.openable(m);
    const std::optional<std::string> got = core::open_message(receiver, m, payload);
    if (decrypts && core::is_valid_utf8(real->plaintext)) {
      FUZZ_CHECK(got.has_value());
      FUZZ_CHECK(*got == real->plaintext);
    } else {
      FUZZ_CHECK(!got.has_value());
    }
    if (got) {
      // Whatever the model says: no counter ever opens twice on a link.
      FUZZ_CHECK(opened.insert(m).second);
    }
    model.attempt(m, decrypts);
    FUZZ_CHECK(receiver.n == model.next);
    FUZZ_CHECK(receiver.skipped.size() == model.skipped.size());
    FUZZ_CHECK(std::equal(model.skipped.begin(), model.skipped.end(), receiver.skipped.begin(),
                          [](std::uint32_t a, const auto& kept) { return a == kept.first; }));
  }
};

std::string mutate(std::string blob, int how, fuzz::Reader& in) {
  const std::uint8_t arg = in.byte();
  const std::size_t at = blob.empty() ? 0 : arg % blob.size();
  switch (how) {
    case 0:  // flip one bit of one character
      if (!blob.empty()) blob[at] = static_cast<char>(blob[at] ^ (1 << (in.byte() % 8)));
      break;
    case 1:  // cut short
      blob.resize(at);
      break;
    case 2:  // extend
      blob += in.chunk();
      break;
    case 3:  // another alphabet character in one place
      if (!blob.empty()) {
        static constexpr std::string_view Alphabet =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        blob[at] = Alphabet[in.byte() % Alphabet.size()];
      }
      break;
    default:  // drop one character
      if (!blob.empty()) blob.erase(at, 1);
      break;
  }
  return blob;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Reader in(data, size);
  Harness h;
  while (!in.empty()) {
    switch (in.byte() % 5) {
      case 0: {
        const std::string plaintext(in.chunk());
        const core::Sealed sealed = core::seal_next(h.sender, plaintext);
        h.stored.push_back({sealed.n, sealed.blob, plaintext});
        break;
      }
      case 1: {
        const int count = in.byte() % 100 + 1;
        for (int i = 0; i < count; ++i) {
          h.sender.chain_key = core::chain_step(h.sender.chain_key).next_chain_key;
          ++h.sender.n;
        }
        break;
      }
      case 2: {
        const Stored s = h.stored[in.byte() % h.stored.size()];
        h.deliver(s.n, s.blob);
        break;
      }
      case 3: {
        const Stored s = h.stored[in.byte() % h.stored.size()];
        const int how = in.byte() % 6;
        if (how == 5) {
          h.deliver(s.n + static_cast<std::int8_t>(in.byte()), s.blob);
        } else {
          h.deliver(s.n, mutate(s.blob, how, in));
        }
        break;
      }
      default: {
        const std::uint8_t mode = in.byte();
        const std::uint32_t value = in.u32();
        const std::uint32_t m = mode % 2 == 0 ? value : h.model.next + static_cast<std::int8_t>(value);
        h.deliver(m, in.chunk());
        break;
      }
    }
  }
  return 0;
}
