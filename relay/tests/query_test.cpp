/*
 * Checks the parsers a join request passes through. split_target divides the request target into
 * path and query, and is_valid_websocket_key vets the handshake key. parse_join_query turns the
 * query into a JoinRequest of room, did and label, or into a QueryError whose reason names the
 * problem.
 */
#include "relay/query.h"

#include <gtest/gtest.h>

#include <string>

namespace nimbra::relay {
namespace {

// 43 characters, the only room length accepted.
const std::string Room(43, 'A');

struct BadQuery {
  const char* name;
  std::string query;
  const char* reason;
};

TEST(ParseJoinQuery, RefusesMalformedQueries) {
  // A room must be exactly 43 characters, and '=' padding or a '+' fail even at that length. Room
  // is checked before did, so an empty query reports the room. did holds 1 to 64 characters with
  // no '/'. label may be at most 128 bytes and must decode to valid UTF-8, which rules out
  // overlong forms, surrogates and cut sequences.
  const BadQuery cases[] = {
      {"empty", "", "missing room"},
      {"no_did", "room=" + Room, "missing did"},
      {"no_room", "did=abc", "missing room"},
      {"room_too_short", "room=" + Room.substr(1) + "&did=d", "bad room"},
      {"room_too_long", "room=" + Room + "A&did=d", "bad room"},
      {"room_padding", "room=" + Room.substr(1) + "=&did=d", "bad room"},
      {"room_standard_b64", "room=" + Room.substr(1) + "+&did=d", "bad room"},
      {"did_empty", "room=" + Room + "&did=", "bad did"},
      {"did_65", "room=" + Room + "&did=" + std::string(65, 'x'), "bad did"},
      {"did_slash", "room=" + Room + "&did=ab/c", "bad did"},
      {"did_escaped_space", "room=" + Room + "&did=a%20b", "bad did"},
      {"label_129_bytes", "room=" + Room + "&did=d&label=" + std::string(129, 'l'), "label too long"},
      {"label_lone_continuation", "room=" + Room + "&did=d&label=%80", "label not utf-8"},
      {"label_overlong_slash", "room=" + Room + "&did=d&label=%C0%AF", "label not utf-8"},
      {"label_surrogate", "room=" + Room + "&did=d&label=%ED%A0%80", "label not utf-8"},
      {"label_truncated_sequence", "room=" + Room + "&did=d&label=%E2%80", "label not utf-8"},
      {"label_bad_escape", "room=" + Room + "&did=d&label=%G1", "bad escape in label"},
      {"label_cut_escape", "room=" + Room + "&did=d&label=ab%4", "bad escape in label"},
      {"duplicate_room", "room=" + Room + "&room=" + Room + "&did=d", "duplicate room"},
  };
  for (const auto& c : cases) {
    auto r = parse_join_query(c.query);
    ASSERT_TRUE(std::holds_alternative<QueryError>(r)) << c.name;
    EXPECT_EQ(std::get<QueryError>(r).reason, c.reason) << c.name;
  }
}

TEST(ParseJoinQuery, AcceptsWellFormedJoins) {
  struct Good {
    const char* name;
    std::string query;
    std::string did;
    std::string label;
  };
  // Keys may come in any order, and unknown keys and empty pairs are skipped. A '+' stays a
  // literal plus, and an absent or empty label gives an empty string.
  const Good cases[] = {
      {"no_label", "room=" + Room + "&did=abc", "abc", ""},
      {"empty_label", "room=" + Room + "&did=abc&label=", "abc", ""},
      {"did_64", "room=" + Room + "&did=" + std::string(64, '_'), std::string(64, '_'), ""},
      {"em_dash_and_space", "room=" + Room + "&did=D-1&label=Nimbra%20Helper%20%E2%80%94%20PC", "D-1",
       "Nimbra Helper \xE2\x80\x94 PC"},
      {"plus_is_literal", "room=" + Room + "&did=d&label=a+b", "d", "a+b"},
      {"label_128_bytes", "room=" + Room + "&did=d&label=" + std::string(128, 'l'), "d", std::string(128, 'l')},
      {"four_byte_char", "room=" + Room + "&did=d&label=%F0%9F%98%80", "d", "\xF0\x9F\x98\x80"},
      {"order_and_unknown_keys", "x=1&label=L&did=d&&room=" + Room, "d", "L"},
  };
  for (const auto& c : cases) {
    auto r = parse_join_query(c.query);
    ASSERT_TRUE(std::holds_alternative<JoinRequest>(r)) << c.name << ": " << std::get<QueryError>(r).reason;
    const auto& j = std::get<JoinRequest>(r);
    EXPECT_EQ(j.room, Room) << c.name;
    EXPECT_EQ(j.did, c.did) << c.name;
    EXPECT_EQ(j.label, c.label) << c.name;
  }
}

TEST(WebSocketKey, OnlyTheBase64OfSixteenBytes) {
  // Valid only for standard base64 of exactly 16 bytes: 24 characters ending in '==', with zero
  // padding bits and nothing before or after.
  const std::pair<const char*, bool> cases[] = {
      {"dGhlIHNhbXBsZSBub25jZQ==", true},  // the example nonce of RFC 6455
      {"AAAAAAAAAAAAAAAAAAAAAA==", true},
      {"/+/+/+/+/+/+/+/+/+/+/w==", true},
      {"", false},
      {"dGhlIHNhbXBsZSBub25jZQ=", false},     // one '=' short
      {"dGhlIHNhbXBsZSBub25jZQ===", false},   // one too many
      {"dGhlIHNhbXBsZSBub25jZQ", false},      // unpadded
      {"dGhlIHNhbXBsZSBub25jZR==", false},    // padding bits set
      {"dGhlIHNhbXBsZSBub25jZ-==", false},    // base64url is not base64
      {"dGhlIHNhbXBsZSBub25j ZQ=", false},
      {"dGhlIHNhbXBsZSBub25jZQ==AAAA", false},
      {"c2l4dGVlbiBieXRlcyBzaG9ydA==", false},  // 20 bytes
      {"x", false},
  };
  for (const auto& [key, valid] : cases) EXPECT_EQ(is_valid_websocket_key(key), valid) << key;
}

TEST(SplitTarget, SeparatesPathAndQuery) {
  // The target is cut at '?'; without one the query is empty.
  auto t = split_target("/ws?room=a&did=b");
  EXPECT_EQ(t.path, "/ws");
  EXPECT_EQ(t.query, "room=a&did=b");
  auto bare = split_target("/healthz");
  EXPECT_EQ(bare.path, "/healthz");
  EXPECT_TRUE(bare.query.empty());
}

}  // namespace
}  // namespace nimbra::relay
