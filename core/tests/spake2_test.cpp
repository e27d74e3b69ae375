/*
 * Checks the SPAKE2 pairing exchange and the link keys derived from it. The password scalar and a
 * full recorded exchange are compared with the JSON vectors, and fresh exchanges are checked for
 * agreement. Malformed messages are checked for refusal, and equal or prefix device ids for their
 * ordering. Messages travel as base64url text, so helpers encode spake2_message output and decode
 * the peer's text before spake2_finish. Each side passes its own id and message first and the
 * other side's second.
 */
#include <gtest/gtest.h>

#include "crypto/chain.h"
#include "crypto/spake2.h"
#include "lib/b64url.h"
#include "lib/identifiers.h"
#include "lib/link_keys.h"
#include "vectors.h"

namespace nimbra::core {
namespace {

using test::from_hex;
using test::str;
using test::to_hex;
using test::vectors;

// Fixed 64-byte randomness lets spake2_start reproduce the recorded messages. Hex shorter than 64
// bytes leaves zeros at the end.
std::array<std::uint8_t, 64> random64_from_hex(std::string_view hex) {
  const auto bytes = from_hex(hex);
  std::array<std::uint8_t, 64> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

std::string message_text(const Spake2State& state) { return b64url_encode(spake2_message(state)); }

// Text that is not valid base64url gives nullopt before spake2_finish runs, so both kinds of
// refusal look the same to the caller.
std::optional<Key32> finish_with_text(const Spake2State& state, std::string_view text) {
  const auto bytes = b64url_decode(text);
  if (!bytes) return std::nullopt;
  return spake2_finish(state, *bytes);
}

TEST(Spake2Vectors, PasswordScalar) {
  const auto& v = vectors().at("password_scalar").as_object();
  EXPECT_EQ(to_hex(password_scalar(str(v.at("code"))).bytes), str(v.at("w_little_endian")));
}

// Both sides of the recorded exchange: messages, SPAKE2 key, transcript and
// link keys, from the host's view and mirrored from the peer's.
TEST(Spake2Vectors, RecordedExchange) {
  const auto& v = vectors().at("exchange").as_object();
  const std::string code = str(v.at("code"));
  const std::string room = str(v.at("room"));
  const std::string host_did = str(v.at("host_did"));
  const std::string peer_did = str(v.at("peer_did"));
  // Confirms that the recorded room belongs to the code before anything depends on it.
  ASSERT_EQ(derive_room_id(code), room);

  const Spake2State host = spake2_start(code, room, random64_from_hex(str(v.at("host_random_64"))));
  const Spake2State peer = spake2_start(code, room, random64_from_hex(str(v.at("peer_random_64"))));
  const std::string host_msg = message_text(host);
  const std::string peer_msg = message_text(peer);
  EXPECT_EQ(host_msg, str(v.at("host_msg")));
  EXPECT_EQ(peer_msg, str(v.at("peer_msg")));

  auto host_key = finish_with_text(host, peer_msg);
  auto peer_key = finish_with_text(peer, host_msg);
  ASSERT_TRUE(host_key && peer_key);
  EXPECT_EQ(to_hex(host_key->bytes), str(v.at("spake2_key")));
  EXPECT_EQ(*host_key, *peer_key);

  const Hash32 transcript = link_transcript_hash(room, host_did, peer_did, host_msg, peer_msg);
  EXPECT_EQ(to_hex(transcript), str(v.at("transcript_hash_host_view")));
  // Swapping the local and remote arguments gives the same hash, so both sides bind one transcript
  // whichever of them is the host.
  EXPECT_EQ(link_transcript_hash(room, peer_did, host_did, peer_msg, host_msg), transcript);

  const LinkKeys host_keys = derive_link_keys(*host_key, room, host_did, peer_did, host_msg, peer_msg);
  const LinkKeys peer_keys = derive_link_keys(*peer_key, room, peer_did, host_did, peer_msg, host_msg);
  EXPECT_EQ(to_hex(host_keys.send_key.bytes), str(v.at("host_send_key")));
  EXPECT_EQ(to_hex(host_keys.recv_key.bytes), str(v.at("host_recv_key")));
  // The keys cross over: the key one side sends with is the key the other side receives with.
  EXPECT_EQ(peer_keys.send_key, host_keys.recv_key);
  EXPECT_EQ(peer_keys.recv_key, host_keys.send_key);
  // The caller's copy of the SPAKE2 key is wiped once the chains have keys.
  EXPECT_EQ(*host_key, Key32{});
}

TEST(Spake2, FreshExchangesAgreeWhateverTheOrder) {
  const std::string room = derive_room_id("K7M2QX9P");
  std::array<std::uint8_t, 64> ra{}, rb{};
  // The constant fills keep the test deterministic while the two sides still use different
  // randomness, 7 against 9.
  ra.fill(7);
  rb.fill(9);
  const Spake2State a = spake2_start("K7M2QX9P", room, ra);
  const Spake2State b = spake2_start("K7M2QX9P", room, rb);
  // Side b finishes before side a, showing that the order of finishing does not change the agreed
  // key.
  const auto kb = finish_with_text(b, message_text(a));
  const auto ka = finish_with_text(a, message_text(b));
  ASSERT_TRUE(ka && kb);
  EXPECT_EQ(*ka, *kb);
}

// SPAKE2 reports nothing on a wrong password: both sides get a key, but
// the keys differ, so the first text will not open.
TEST(Spake2, DifferentCodesGiveUnrelatedKeys) {
  const std::string room = derive_room_id("AB12CD");
  std::array<std::uint8_t, 64> ra{}, rb{};
  ra.fill(1);
  rb.fill(2);
  const Spake2State a = spake2_start("AB12CD", room, ra);
  // The codes differ only in their last character, AB12CD against AB12CE.
  const Spake2State b = spake2_start("AB12CE", room, rb);
  const auto ka = finish_with_text(a, message_text(b));
  const auto kb = finish_with_text(b, message_text(a));
  ASSERT_TRUE(ka && kb);
  EXPECT_NE(*ka, *kb);
}

TEST(Spake2, MalformedPairingMessagesAreRefused) {
  const auto& v = vectors().at("exchange").as_object();
  const std::string good = str(v.at("peer_msg"));
  // A valid message is 44 characters, which decode to 33 bytes: a role byte and then a 32-byte
  // element, the layout that with_element builds. The "too short" case of 43 characters decodes to
  // 32 bytes, and the "too long" case appends one byte to make 34.
  const auto good_bytes = *b64url_decode(good);
  auto with_first = [&](std::uint8_t first) {
    auto b = good_bytes;
    b[0] = first;
    return b64url_encode(b);
  };
  auto with_element = [&](std::uint8_t fill, std::uint8_t last) {
    std::vector<std::uint8_t> b(33, fill);
    b[0] = PairingRoleSymmetric;
    b[32] = last;
    return b64url_encode(b);
  };
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"padding", good + "="},
      {"too short", good.substr(0, 43)},
      {"too long", b64url_encode([&] { auto b = good_bytes; b.push_back(0); return b; }())},
      {"role A", with_first(0x41)},
      {"role B", with_first(0x42)},
      {"not on the curve or not canonical", with_element(0xFF, 0x7F)},
      {"small-order point", [] {
         std::vector<std::uint8_t> b(33, 0);
         b[0] = PairingRoleSymmetric;
         b[1] = 0x01;  // the neutral element
         return b64url_encode(b);
       }()},
  };
  // One host state serves every case and then the good message, showing that a refused finish
  // leaves the state usable.
  const Spake2State host = spake2_start(str(v.at("code")), str(v.at("room")),
                                        random64_from_hex(str(v.at("host_random_64"))));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(finish_with_text(host, c.text).has_value());
  }
  EXPECT_TRUE(finish_with_text(host, good).has_value());
}

TEST(LinkKeys, EqualDeviceIdsGiveRoleBOnBothSidesAndNothingOpens) {
  Key32 k1, k2;
  k1.bytes.fill(5);
  k2.bytes.fill(5);
  const std::string room = derive_room_id("AB12CD");
  // With equal ids, neither side ranks lower, so both take role B and their send and receive keys
  // do not pair up.
  const LinkKeys a = derive_link_keys(k1, room, "sameDid", "sameDid", "msgA", "msgB");
  const LinkKeys b = derive_link_keys(k2, room, "sameDid", "sameDid", "msgB", "msgA");
  EXPECT_NE(a.send_key, b.recv_key);
  EXPECT_NE(b.send_key, a.recv_key);

  // A message sealed with one side's send key does not open with the other side's receive key, so
  // a device paired with itself can carry no text.
  SendChain send{room, "sameDid", a.send_key, 0};
  RecvChain recv{room, "sameDid", {}, b.recv_key, 0};
  const Sealed sealed = seal_next(send, "hello");
  EXPECT_FALSE(open_message(recv, sealed.n, sealed.blob));
}

TEST(LinkKeys, PrefixDeviceIdIsTheLowerSide) {
  Key32 k1, k2;
  k1.bytes.fill(3);
  k2.bytes.fill(3);
  // "abc" is a prefix of "abcd" and ranks lower, so each side takes a consistent role from either
  // view and the keys pair up.
  const LinkKeys shorter = derive_link_keys(k1, "room", "abc", "abcd", "m1", "m2");
  const LinkKeys longer = derive_link_keys(k2, "room", "abcd", "abc", "m2", "m1");
  EXPECT_EQ(shorter.send_key, longer.recv_key);
  EXPECT_EQ(shorter.recv_key, longer.send_key);
}

}  // namespace
}  // namespace nimbra::core
