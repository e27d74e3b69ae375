/*
 * Tests the message chains of one link direction: a SendChain and a RecvChain start from the same
 * key, seal_next numbers texts from zero, and open_message must open them in any order inside the
 * skip window while refusing replays, forgeries, changed associated data and malformed blobs.
 * Vectors from the shared file pin chain_step, the associated data and four peer texts over all 24
 * arrival orders. Other tests check the window edge, what a failed open changes, and the cap on
 * stored skipped keys.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "crypto/chain.h"
#include "lib/b64url.h"
#include "vectors.h"

namespace nimbra::core {
namespace {

using test::key_from_hex;
using test::str;
using test::to_hex;
using test::vectors;

// Room has the 43 characters of a room identifier and PeerDid the 22 of a device identifier; the
// tests only need the same values on both ends.
const std::string Room = "c8UyorJENwec8tE_3OKx7mT7D-W_PmDtkHW2EdCvxas";
const std::string PeerDid = "PeerDeviceId1111111111";

// A sender and a receiver that start from the same chain key, as the two
// ends of one direction of a link do.
struct Direction {
  SendChain send;
  RecvChain recv;
  // Both chains get the same room, sender and key, so every sealed text opens on recv unless a
  // test changes one of them.
  explicit Direction(const Key32& key) {
    send.room = recv.room = Room;
    send.did = recv.did = PeerDid;
    send.chain_key = recv.chain_key = key;
  }
  Direction() : Direction(key_from_hex("89e2343b60eace3f9c1949a4379fadb64a5ab6a344ed99b669cc445c938de28c")) {}
};

std::vector<Sealed> seal_all(SendChain& chain, std::size_t count, std::string_view prefix = "msg ") {
  std::vector<Sealed> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(seal_next(chain, std::string(prefix) + std::to_string(i)));
  return out;
}

// Flips one bit of the sealed bytes (inside the tag), keeping it valid base64url.
std::string tamper(const std::string& blob) {
  // The blob came from seal_next, so it decodes; flipping the last bit keeps the length and
  // alphabet but breaks authentication.
  auto bytes = *b64url_decode(blob);
  bytes.back() ^= 1;
  return b64url_encode(bytes);
}

TEST(ChainVectors, StepsMatch) {
  const auto& v = vectors().at("chain").as_object();
  Key32 key = key_from_hex(str(v.at("chain_key")));
  for (const auto& row : v.at("steps").as_array()) {
    const ChainStep step = chain_step(key);
    EXPECT_EQ(to_hex(step.message_key.bytes), str(row.at("message_key")));
    EXPECT_EQ(to_hex(step.next_chain_key.bytes), str(row.at("next_chain_key")));
    // Each row's next chain key feeds the following step, so the rows form one chain.
    key = step.next_chain_key;
  }
}

TEST(ChainVectors, AssociatedDataMatches) {
  const auto& v = vectors().at("aad_example").as_object();
  const auto aad = message_aad(str(v.at("room")), str(v.at("did")), static_cast<std::uint32_t>(v.at("n").as_int64()));
  EXPECT_EQ(to_hex(aad), str(v.at("aad")));
}

// The peer's sealed texts open on our receiving chain in every arrival order.
TEST(ChainVectors, PeerTextsOpenInAnyOrder) {
  const auto& v = vectors().at("texts_from_peer").as_object();
  const auto& messages = v.at("messages").as_array();
  std::vector<std::size_t> order(messages.size());
  std::iota(order.begin(), order.end(), 0);
  int permutations = 0;
  do {
    RecvChain chain;
    chain.room = str(v.at("room"));
    chain.did = str(v.at("sender_did"));
    chain.chain_key = key_from_hex(str(v.at("first_chain_key")));
    for (const std::size_t i : order) {
      const auto& m = messages[i].as_object();
      const auto opened = open_message(chain, static_cast<std::uint32_t>(m.at("n").as_int64()), str(m.at("blob")));
      ASSERT_TRUE(opened.has_value()) << "message " << i;
      EXPECT_EQ(*opened, str(m.at("plaintext")));
    }
    // Whatever the order, all keys are used up and n equals the message count; 24 arrival orders
    // means the file holds exactly four messages.
    EXPECT_TRUE(chain.skipped.empty());
    EXPECT_EQ(chain.n, messages.size());
    ++permutations;
  } while (std::next_permutation(order.begin(), order.end()));
  EXPECT_EQ(permutations, 24);
}

TEST(Chain, SealedTextsCountFromZeroAndNeverRepeat) {
  Direction d;
  const Sealed first = seal_next(d.send, "same");
  const Sealed second = seal_next(d.send, "same");
  EXPECT_EQ(first.n, 0u);
  EXPECT_EQ(second.n, 1u);
  // The same plaintext seals to different blobs because each counter gets its own message key.
  EXPECT_NE(first.blob, second.blob);
  EXPECT_EQ(open_message(d.recv, 0, first.blob), "same");
  EXPECT_EQ(open_message(d.recv, 1, second.blob), "same");
}

TEST(Chain, ZeroTwoOneAllOpenAndLeaveNothingSkipped) {
  Direction d;
  const auto sealed = seal_all(d.send, 3);
  EXPECT_EQ(open_message(d.recv, 0, sealed[0].blob), "msg 0");
  EXPECT_EQ(open_message(d.recv, 2, sealed[2].blob), "msg 2");
  // Opening 2 before 1 stores the key for 1 and moves n to 3.
  EXPECT_EQ(d.recv.skipped.size(), 1u);
  EXPECT_EQ(open_message(d.recv, 1, sealed[1].blob), "msg 1");
  EXPECT_TRUE(d.recv.skipped.empty());
  EXPECT_EQ(d.recv.n, 3u);
}

TEST(Chain, WindowEdge) {
  struct Case {
    const char* name;
    std::uint32_t ahead;
    bool genuine;
    bool opens;
    std::uint32_t n_after;
    std::size_t skipped_after;
  };
  // Next expected counter is 5 in every case.
  const Case cases[] = {
      {"64 ahead opens", 64, true, true, 5 + 65, 64},
      {"64 ahead, forged: keys stored, chain waits at 69", 64, false, false, 5 + 64, 64},
      {"65 ahead is refused and changes nothing", 65, true, false, 5, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Direction d;
    // 71 texts, counters 0..70, so the furthest case has a genuine blob to use.
    const auto sealed = seal_all(d.send, 5 + 66);
    for (std::uint32_t i = 0; i < 5; ++i) ASSERT_TRUE(open_message(d.recv, i, sealed[i].blob));
    const Key32 key_before = d.recv.chain_key;
    const std::uint32_t m = 5 + c.ahead;
    const std::string blob = c.genuine ? sealed[m].blob : tamper(sealed[m].blob);
    EXPECT_EQ(open_message(d.recv, m, blob).has_value(), c.opens);
    EXPECT_EQ(d.recv.n, c.n_after);
    EXPECT_EQ(d.recv.skipped.size(), c.skipped_after);
    if (c.n_after == 5) {
      EXPECT_EQ(d.recv.chain_key, key_before);
    }
  }
}

TEST(Chain, ForgedMessageAheadStillAdvancesAndGenuineOneOpensLater) {
  Direction d;
  const auto sealed = seal_all(d.send, 11);
  // The forged text 10 ahead still stores keys 0..9 and moves n to 10; the genuine 10 then opens
  // as the next expected counter, and 3 opens from the stored keys.
  EXPECT_FALSE(open_message(d.recv, 10, tamper(sealed[10].blob)));
  EXPECT_EQ(d.recv.n, 10u);
  EXPECT_EQ(d.recv.skipped.size(), 10u);
  EXPECT_EQ(open_message(d.recv, 10, sealed[10].blob), "msg 10");
  EXPECT_EQ(open_message(d.recv, 3, sealed[3].blob), "msg 3");
}

TEST(Chain, ReplaysAndBurnedKeysAreRefused) {
  Direction d;
  const auto sealed = seal_all(d.send, 3);
  // In order, then replayed.
  ASSERT_TRUE(open_message(d.recv, 0, sealed[0].blob));
  EXPECT_FALSE(open_message(d.recv, 0, sealed[0].blob));
  // From skipped, then replayed.
  ASSERT_TRUE(open_message(d.recv, 2, sealed[2].blob));
  EXPECT_FALSE(open_message(d.recv, 2, sealed[2].blob));
  // A forged copy uses the stored key up; the genuine one then cannot open.
  EXPECT_FALSE(open_message(d.recv, 1, tamper(sealed[1].blob)));
  EXPECT_FALSE(open_message(d.recv, 1, sealed[1].blob));
  EXPECT_TRUE(d.recv.skipped.empty());
}

TEST(Chain, TextThatIsNotUtf8ConsumesItsPosition) {
  Direction d;
  // C3 must be followed by a continuation byte and 0x28 is not; the text decrypts but is refused,
  // counter 0 is used up, and counter 1 still opens.
  const Sealed bad = seal_next(d.send, "ok\xC3\x28");
  const Sealed good = seal_next(d.send, "next");
  EXPECT_FALSE(open_message(d.recv, bad.n, bad.blob));
  EXPECT_EQ(d.recv.n, 1u);
  EXPECT_EQ(open_message(d.recv, good.n, good.blob), "next");
}

TEST(Chain, PayloadLengthBoundaries) {
  Direction d;
  const Sealed empty = seal_next(d.send, "");
  // An empty text seals to 40 bytes, and b64url_encoded_size(40) = 13 × 4 + 2 = 54.
  EXPECT_EQ(empty.blob.size(), 54u);
  const auto full = *b64url_decode(empty.blob);
  ASSERT_EQ(full.size(), 40u);
  for (std::size_t len : {0u, 24u, 25u, 30u, 39u}) {
    SCOPED_TRACE(len);
    // Each cut is shorter than any real blob; it is refused without moving n, so the full blob
    // still opens at counter 0 afterwards.
    const std::vector<std::uint8_t> cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(len));
    EXPECT_FALSE(open_message(d.recv, 0, b64url_encode(cut)));
    EXPECT_EQ(d.recv.n, 0u);
  }
  // A space and '!' are outside the alphabet, so decoding fails first.
  EXPECT_FALSE(open_message(d.recv, 0, "not base64url!"));
  EXPECT_EQ(open_message(d.recv, 0, empty.blob), "");
}

TEST(Chain, ChangedAssociatedDataFailsToOpen) {
  struct Case {
    const char* name;
    std::string room;
    std::string did;
    std::uint32_t n;
  };
  // Each case changes one input of the associated data: the room's first character, the sender's
  // last character, or the counter.
  const Case cases[] = {
      {"room", "d" + Room.substr(1), PeerDid, 0},
      {"sender", Room, PeerDid.substr(0, 21) + "2", 0},
      {"counter", Room, PeerDid, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Direction d;
    const Sealed sealed = seal_next(d.send, "hi");
    RecvChain other = d.recv;
    other.room = c.room;
    other.did = c.did;
    EXPECT_FALSE(open_message(other, c.n, sealed.blob));
    // other is a copy, so its failed open leaves d.recv able to open the text.
    EXPECT_EQ(open_message(d.recv, 0, sealed.blob), "hi");
  }
}

// A peer that keeps skipping ahead must not grow our memory without bound,
// while everything near the next expected counter still opens.
TEST(Chain, SkippedKeysAreCappedOldestFirst) {
  Direction d;
  // The first open at 64 stores counters 0..63 and each later open at a multiple of 64 stores the
  // 63 between, 64 + 39 × 63 = 2521 keys in all, more than the cap keeps.
  const std::uint32_t total = 64 * 40 + 1;
  const auto sealed = seal_all(d.send, total);
  for (std::uint32_t m = 64; m < total; m += 64) ASSERT_TRUE(open_message(d.recv, m, sealed[m].blob));
  EXPECT_EQ(d.recv.skipped.size(), MaxSkippedKeys);
  // Counter 0 came from the very first gap, so it was among the dropped keys.
  EXPECT_FALSE(open_message(d.recv, 0, sealed[0].blob));  // the oldest went first
  // n is 2561 after the last open, so recent is 2559, the newest stored key.
  const std::uint32_t recent = d.recv.n - 2;
  EXPECT_EQ(open_message(d.recv, recent, sealed[recent].blob), "msg " + std::to_string(recent));
  // 2048 keys reach back through 32 whole gaps of 63 and the newest 32 of
  // the gap 449..511: 480 is the oldest key kept, 479 the newest dropped.
  EXPECT_TRUE(open_message(d.recv, 480, sealed[480].blob));
  EXPECT_FALSE(open_message(d.recv, 479, sealed[479].blob));
}

}  // namespace
}  // namespace nimbra::core
