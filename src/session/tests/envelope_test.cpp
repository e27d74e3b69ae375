/*
 * Checks the pure helpers of the session envelope layer against fixed tables of inputs and
 * expected outputs. It covers percent-encoding of labels, the relay connect URL, sorting WebSocket
 * failures into kinds, UTF-8 clipping, the exact JSON of outgoing envelopes, terminal reasons,
 * reading members from parsed envelopes and splitting relay URLs. Each table test loops over a
 * Case array and streams the input into the failure message, so a failing row names itself. No
 * test shares state with another.
 */
#include "session/envelope.h"

#include <gtest/gtest.h>

namespace nimbra::session {
namespace {

// Only ASCII letters, digits and -._~ pass through. Every other byte becomes %XX in uppercase hex,
// including each byte of a multi-byte UTF-8 character, so the 3-byte em dash yields three escapes
// and a space becomes %20, never '+'.
TEST(EncodeLabel, EncodesEveryByteOutsideTheUnreservedSet) {
  struct Case {
    const char* label;
    const char* encoded;
  };
  const Case cases[] = {
      {"Nimbra Helper \u2014 PC (Windows)", "Nimbra%20Helper%20%E2%80%94%20PC%20%28Windows%29"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"", ""},
      {"a+b", "a%2Bb"},
      {"a/b?c&d=e%", "a%2Fb%3Fc%26d%3De%25"},
      {"\x01\x0F\x7F", "%01%0F%7F"},
  };
  // Streaming the label after the comparison makes a failing row identify itself in the test
  // output.
  for (const Case& c : cases) EXPECT_EQ(encode_label(c.label), c.encoded) << c.label;
}

// Only the label is percent-encoded in these expectations; the room and device ids here contain
// only unreserved characters, so they look the same either way.
TEST(ConnectUrl, AppendsTheQueryWithoutTouchingTheRelayUrl) {
  EXPECT_EQ(connect_url("wss://relay.example/ws", "ROOM_id-1", "did_2", "Nimbra Helper \u2014 PC (Windows)"),
            "wss://relay.example/ws?room=ROOM_id-1&did=did_2&label=Nimbra%20Helper%20%E2%80%94%20PC%20%28Windows%29");
  // An existing query is kept and a second '?' is appended after it. An empty label still leaves
  // "label=" at the end.
  EXPECT_EQ(connect_url("ws://h/ws?x=1", "r", "d", ""), "ws://h/ws?x=1?room=r&did=d&label=");
}

// The kind depends only on the class and, for HttpStatus, the status. Refused and Reset give net;
// HttpStatus gives locked for 403, dead for 410, full for 409 and other for anything else. Every
// other class gives other, whatever status or text it carries, so localized or misleading messages
// cannot change the result.
TEST(ErrorKind, ComesFromTheClassAndStatusNeverFromTheText) {
  using C = WsError::Class;
  struct Case {
    WsError error;
    const char* kind;
  };
  const Case cases[] = {
      {{C::Refused, 0, "Connection refused"}, "net"},
      {{C::Reset, 0, "Connection reset by peer"}, "net"},
      {{C::Refused, 0, "Verbindung verweigert"}, "net"},  // localized text
      {{C::HttpStatus, 403, "upgrade declined"}, "locked"},
      {{C::HttpStatus, 410, ""}, "dead"},
      {{C::HttpStatus, 409, ""}, "full"},
      {{C::HttpStatus, 302, "status 403"}, "other"},
      {{C::HttpStatus, 500, ""}, "other"},
      {{C::HttpStatus, 0, ""}, "other"},
      // The status counts only for an answered upgrade.
      {{C::Tls, 403, "certificate verify failed"}, "other"},
      {{C::Tls, 0, "connection reset during the handshake"}, "other"},
      {{C::TimedOut, 0, "connect timed out"}, "other"},
      {{C::Other, 409, "Host not found (authoritative), refused"}, "other"},
      {{}, "other"},
  };
  // Prints the text and the status so the failing case can be told apart.
  for (const Case& c : cases) EXPECT_EQ(error_kind(c.error), c.kind) << c.error.text << " / " << c.error.http_status;
}

// The result never exceeds max bytes. Text that fits is returned whole; otherwise whole characters
// are kept and the 3-byte ellipsis is appended, so at most max-3 bytes of text remain. For
// example, "abcdef" with max 5 keeps "ab" plus the mark, and with max 2 even the mark does not
// fit, so the result is empty.
TEST(ClipUtf8, CutsOnACharacterBoundaryAndMarksTheCut) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string clipped;
  };
  const std::string e = "\u00E9";        // 2 bytes
  const std::string dash = "\u2014";     // 3 bytes
  const std::string clef = "\U0001D11E";  // 4 bytes
  // The cut mark, 3 bytes in UTF-8, which is why every clipped case spends 3 bytes of max on it.
  const std::string more = "\u2026";
  const Case cases[] = {
      {"", 0, ""},
      {"abc", 3, "abc"},
      {"abcd", 3, more},
      {"abcd", 2, ""},  // not even the mark fits
      {"abcdef", 5, "ab" + more},
      {"abcdef", 4, "a" + more},
      {"a" + e + e, 5, "a" + e + e},  // fits exactly
      {"a" + e + e + "x", 5, "a" + more},  // 2 free bytes after "a" cannot hold the second half of "é"
      {"ab" + e + "wxyz", 7, "ab" + e + more},
      {"a" + dash + "bcdef", 6, "a" + more},  // "a" plus 2 of the dash's 3 bytes
      {"a" + dash + "bcdef", 7, "a" + dash + more},
      {clef + clef, 6, more},
      {clef + clef, 7, clef + more},
      {clef + clef + clef, 10, clef + more},
  };
  for (const Case& c : cases) {
    const std::string clipped = clip_utf8(c.text, c.max);
    EXPECT_EQ(clipped, c.clipped) << c.text << " / " << c.max;
    // The byte bound is checked on its own for every row, apart from the exact expected string.
    EXPECT_LE(clipped.size(), c.max) << c.text << " / " << c.max;
  }
}

// Members are written in alphabetical key order with no whitespace, and a quote inside a value is
// escaped. The counter n is a bare unsigned number, here the largest 32-bit value.
TEST(Envelopes, HaveTheExactWireForm) {
  EXPECT_EQ(PingEnvelope, "{\"type\":\"ping\"}");
  // 15 bytes confirms that the ping form carries no spaces or newline.
  EXPECT_EQ(PingEnvelope.size(), 15u);
  EXPECT_EQ(pake_envelope("AAAA", "c\"1"), R"({"msg":"AAAA","to":"c\"1","type":"pake"})");
  EXPECT_EQ(text_envelope("blob_", 4294967295u, "c2"), R"({"blob":"blob_","n":4294967295,"to":"c2","type":"text"})");
}

// Close codes 4001 to 4003 and the error codes tookover, removed and expired map to the same three
// reasons. Standard close codes and the neighbours 4000 and 4004 give nothing. Error codes must
// match exactly, so a change of case or a trailing space gives nothing.
TEST(TerminalReasons, CloseCodesAndErrorCodesShareReasons) {
  EXPECT_EQ(close_code_reason(4001), "this device connected elsewhere");
  EXPECT_EQ(close_code_reason(4002), "removed from the room");
  EXPECT_EQ(close_code_reason(4003), "code expired");
  for (std::uint16_t code : {1000, 1005, 1006, 4000, 4004}) EXPECT_FALSE(close_code_reason(code)) << code;
  EXPECT_EQ(error_code_reason("tookover"), close_code_reason(4001));
  EXPECT_EQ(error_code_reason("removed"), close_code_reason(4002));
  EXPECT_EQ(error_code_reason("expired"), close_code_reason(4003));
  for (const char* code : {"", "Expired", "full", "tookover "}) EXPECT_FALSE(error_code_reason(code)) << code;
}

// A member counts only when the envelope is an object and the member is a JSON string. Numbers,
// null, arrays and absent members all give nothing, which string_member_or_empty turns into "". A
// top-level array parses but has no members, while truncated or non-JSON text does not parse at
// all.
TEST(EnvelopeMembers, AbsentOrMistypedMembersTakeTheirDefaults) {
  const auto envelope = parse_envelope(R"({"a":"x","b":5,"c":null,"d":["x"]})");
  ASSERT_TRUE(envelope);
  EXPECT_EQ(string_member(*envelope, "a"), "x");
  for (const char* name : {"b", "c", "d", "missing"}) {
    EXPECT_FALSE(string_member(*envelope, name)) << name;
    EXPECT_EQ(string_member_or_empty(*envelope, name), "") << name;
  }
  const auto array = parse_envelope(R"(["type","joined"])");
  ASSERT_TRUE(array);
  EXPECT_FALSE(string_member(*array, "type"));
  EXPECT_FALSE(parse_envelope("{\"type\":"));
  EXPECT_FALSE(parse_envelope("not json"));
}

// Any non-negative integer counts, even when written as 2.0, and it is reduced modulo 2^32:
// 4294967301 gives 5 and 18446744073709551615 gives 4294967295. Negatives, fractions, 1e30,
// strings, null and absence all give 4294967295 too, the same value as a real 4294967295.
TEST(EnvelopeMembers, CounterKeepsLow32BitsOfNonNegativeIntegers) {
  struct Case {
    const char* json;
    std::uint32_t n;
  };
  const Case cases[] = {
      {R"({"n":0})", 0},
      {R"({"n":7})", 7},
      {R"({"n":4294967295})", 4294967295u},
      {R"({"n":4294967296})", 0},
      {R"({"n":4294967301})", 5},
      {R"({"n":18446744073709551615})", 4294967295u},
      {R"({"n":2.0})", 2},
      {R"({"n":-1})", 4294967295u},
      {R"({"n":1.5})", 4294967295u},
      {R"({"n":-0.5})", 4294967295u},
      {R"({"n":1e30})", 4294967295u},
      {R"({"n":"3"})", 4294967295u},
      {R"({"n":null})", 4294967295u},
      {R"({})", 4294967295u},
  };
  for (const Case& c : cases) {
    const auto envelope = parse_envelope(c.json);
    ASSERT_TRUE(envelope) << c.json;
    EXPECT_EQ(counter_member(*envelope, "n"), c.n) << c.json;
  }
}

TEST(CountScalars, CountsCodePointsNotBytes) {
  EXPECT_EQ(count_scalars(""), 0u);
  EXPECT_EQ(count_scalars("abc"), 3u);
  // These are 2, 3 and 4 bytes, so 9 bytes count as 3 code points.
  EXPECT_EQ(count_scalars("\u00E9\u2014\U0001F600"), 3u);
}

// Only ws and wss are accepted. The port defaults to 80 or 443, and host_header keeps an explicit
// port and brackets an IPv6 literal, while host drops the brackets. An empty path becomes "/" with
// any query kept.
TEST(RelayUrl, SplitsSchemeHostPortAndTarget) {
  struct Case {
    const char* url;
    bool secure;
    const char* host;
    const char* port;
    const char* host_header;
    const char* target;
  };
  const Case cases[] = {
      {"wss://relay.example/ws?room=a", true, "relay.example", "443", "relay.example", "/ws?room=a"},
      {"ws://127.0.0.1:8080/ws", false, "127.0.0.1", "8080", "127.0.0.1:8080", "/ws"},
      {"ws://localhost", false, "localhost", "80", "localhost", "/"},
      {"ws://localhost?room=x", false, "localhost", "80", "localhost", "/?room=x"},
      {"wss://[::1]:9/x", true, "::1", "9", "[::1]:9", "/x"},
  };
  for (const Case& c : cases) {
    const auto endpoint = parse_relay_url(c.url);
    ASSERT_TRUE(endpoint) << c.url;
    EXPECT_EQ(endpoint->secure, c.secure) << c.url;
    EXPECT_EQ(endpoint->host, c.host) << c.url;
    EXPECT_EQ(endpoint->port, c.port) << c.url;
    EXPECT_EQ(endpoint->host_header, c.host_header) << c.url;
    EXPECT_EQ(endpoint->target, c.target) << c.url;
  }
  // An empty host, a port with trailing letters, userinfo and an unclosed IPv6 bracket are all
  // rejected.
  for (const char* bad : {"http://x/ws", "ws://", "ws://h:80x/", "ws://user@h/", "wss://[::1/x"}) {
    EXPECT_FALSE(parse_relay_url(bad)) << bad;
  }
}

}  // namespace
}  // namespace nimbra::session
