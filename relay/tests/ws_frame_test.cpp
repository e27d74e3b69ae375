/*
 * Tests the WebSocket frame reader and writer by building client frames byte by byte, feeding them
 * to a FrameReader, and comparing the status, the fail code and the events a recording sink logs
 * against tables of cases. The same byte streams are also fed in pieces of several sizes to check
 * that splitting changes nothing and leaves nothing held. Further tests check that a failed reader
 * stays failed, that headers use the shortest length form, and that close payloads fit a control
 * frame and stay valid UTF-8.
 */
#include "relay/ws_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbra::relay {
namespace {

// Builds a frame as a client would send it. `b0` is the first byte (FIN,
// reserved bits, opcode); `len_form` forces the 16- or 64-bit length form.
std::string client_frame(std::uint8_t b0, std::string_view payload, bool masked = true, int len_form = 0) {
  std::string out(1, static_cast<char>(b0));
  const std::uint8_t mask_bit = masked ? 0x80 : 0;
  const std::uint64_t n = payload.size();
  // The short form holds lengths 0 to 125 in the second byte's low seven bits; len_form other than
  // 0 skips it even for short payloads, so the reader's refusal of an over-long length form can be
  // tested.
  if (len_form == 0 && n < 126) {
    out.push_back(static_cast<char>(mask_bit | n));
  } else if (len_form == 16 || (len_form == 0 && n <= 0xffff)) {
    // 126 means a 16-bit big-endian length follows; a 300-byte payload gives 126, 0x01, 0x2c.
    out.push_back(static_cast<char>(mask_bit | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n));
  } else {
    out.push_back(static_cast<char>(mask_bit | 127));
    // 127 means a 64-bit big-endian length follows; 70000 gives 00 00 00 00 00 01 11 70.
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(n >> (8 * i)));
  }
  // A fixed key keeps every built frame identical from run to run.
  const std::uint8_t key[4] = {0x37, 0xfa, 0x21, 0x3d};
  if (masked) out.append(reinterpret_cast<const char*>(key), 4);
  for (std::size_t i = 0; i < payload.size(); ++i)
    out.push_back(masked ? static_cast<char>(payload[i] ^ key[i & 3]) : payload[i]);
  return out;
}

constexpr std::uint8_t Fin = 0x80;
// With fin false the 0x80 bit stays clear, marking a fragment that later continuation frames
// complete.
std::uint8_t op(Opcode o, bool fin = true) { return static_cast<std::uint8_t>((fin ? Fin : 0) | static_cast<std::uint8_t>(o)); }

std::string close_body(std::uint16_t code, std::string_view reason = "") {
  // The code goes first, high byte then low byte (4999 gives 0x13, 0x87), followed by the reason's
  // bytes.
  std::string b{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
  return b.append(reason);
}

// Writes down what the reader reported, one line per event.
struct Recorder : FrameSink {
  std::vector<std::string> events;
  void on_message(Opcode kind, std::string_view payload) override {
    // Every kind other than Text is logged with the binary prefix.
    events.push_back((kind == Opcode::Text ? "text:" : "binary:") + std::string(payload));
  }
  void on_ping(std::string_view payload) override { events.push_back("ping:" + std::string(payload)); }
  void on_pong() override { events.push_back("pong"); }
  void on_close(std::uint16_t code) override { events.push_back("close:" + std::to_string(code)); }
};

struct Outcome {
  FrameReader::Status status;
  std::uint16_t fail_code;
  std::vector<std::string> events;
};

// All the bytes go in one feed call; the outcome holds only what the reader reported before it
// returned.
Outcome read_all(std::string bytes, std::size_t max_message = 1000) {
  FrameReader reader(max_message);
  Recorder rec;
  // bytes is taken by value, so the span points at this call's own copy, never at the caller's
  // string.
  auto status = reader.feed(std::span<char>(bytes.data(), bytes.size()), rec);
  return {status, reader.fail_code(), rec.events};
}

using S = FrameReader::Status;

TEST(FrameReader, ReadsWhatClientsSendAndRefusesWhatBreaksTheRules) {
  const std::string big(300, 'x');
  // 0xc3 starts a two-byte character, but '(' is not a continuation byte, so the text is not valid
  // UTF-8.
  const std::string invalid_utf8 = "a\xc3(";
  struct Case {
    const char* name;
    std::string bytes;
    S status;
    std::uint16_t fail_code;
    std::vector<std::string> events;
  };
  // Status Closed stops reading at the close frame; Failed carries 1002 for broken framing rules
  // and 1007 for text or a close reason that is not UTF-8.
  const Case cases[] = {
      {"text", client_frame(op(Opcode::Text), "hello"), S::More, 0, {"text:hello"}},
      {"empty text", client_frame(op(Opcode::Text), ""), S::More, 0, {"text:"}},
      {"binary", client_frame(op(Opcode::Binary), std::string("\0\xff", 2)), S::More, 0,
       {"binary:" + std::string("\0\xff", 2)}},
      {"16-bit length", client_frame(op(Opcode::Text), big), S::More, 0, {"text:" + big}},
      {"64-bit length", client_frame(op(Opcode::Text), std::string(70000, 'y')), S::More, 0,
       {"text:" + std::string(70000, 'y')}},
      {"two frames in one read",
       client_frame(op(Opcode::Text), "a") + client_frame(op(Opcode::Text), "b"), S::More, 0, {"text:a", "text:b"}},
      {"fragments with a ping between",
       client_frame(op(Opcode::Text, false), "he") + client_frame(op(Opcode::Ping), "p") +
           client_frame(op(Opcode::Continuation, false), "l") + client_frame(op(Opcode::Continuation), "lo"),
       S::More, 0, {"ping:p", "text:hello"}},
      {"character split over fragments",
       client_frame(op(Opcode::Text, false), "\xc3") + client_frame(op(Opcode::Continuation), "\xa9"), S::More, 0,
       {"text:\xc3\xa9"}},
      {"pong", client_frame(op(Opcode::Pong), "x"), S::More, 0, {"pong"}},
      {"close with code and reason", client_frame(op(Opcode::Close), close_body(4999, "bye")), S::Closed, 0,
       {"close:4999"}},
      {"close without code", client_frame(op(Opcode::Close), ""), S::Closed, 0, {"close:1005"}},
      {"nothing after a close is read",
       client_frame(op(Opcode::Close), close_body(1000)) + client_frame(op(Opcode::Text), "late"), S::Closed, 0,
       {"close:1000"}},
      {"unmasked", client_frame(op(Opcode::Text), "hi", false), S::Failed, 1002, {}},
      {"reserved bit", client_frame(static_cast<std::uint8_t>(op(Opcode::Text) | 0x40), "hi"), S::Failed, 1002, {}},
      {"reserved opcode 3", client_frame(Fin | 3, "hi"), S::Failed, 1002, {}},
      {"reserved opcode 11", client_frame(Fin | 11, ""), S::Failed, 1002, {}},
      {"fragmented ping", client_frame(op(Opcode::Ping, false), "p"), S::Failed, 1002, {}},
      {"ping over 125 bytes", client_frame(op(Opcode::Ping), std::string(126, 'p')), S::Failed, 1002, {}},
      {"16-bit form for a short length", client_frame(op(Opcode::Text), "short", true, 16), S::Failed, 1002, {}},
      {"64-bit form for a 16-bit length", client_frame(op(Opcode::Text), big, true, 64), S::Failed, 1002, {}},
      {"continuation without a start", client_frame(op(Opcode::Continuation), "x"), S::Failed, 1002, {}},
      {"new message inside a fragmented one",
       client_frame(op(Opcode::Text, false), "a") + client_frame(op(Opcode::Text), "b"), S::Failed, 1002, {}},
      {"text not UTF-8", client_frame(op(Opcode::Text), invalid_utf8), S::Failed, 1007, {}},
      {"fragmented text not UTF-8",
       client_frame(op(Opcode::Text, false), "a") + client_frame(op(Opcode::Continuation), "\xff"), S::Failed, 1007,
       {}},
      {"binary need not be UTF-8", client_frame(op(Opcode::Binary), invalid_utf8), S::More, 0,
       {"binary:" + invalid_utf8}},
      {"frames before a bad one are delivered",
       client_frame(op(Opcode::Text), "ok") + client_frame(op(Opcode::Text), "x", false), S::Failed, 1002,
       {"text:ok"}},
      {"close with a one-byte body", client_frame(op(Opcode::Close), "\x03"), S::Failed, 1002, {}},
      {"close code 5000", client_frame(op(Opcode::Close), close_body(5000)), S::Failed, 1002, {}},
      {"close code 65535", client_frame(op(Opcode::Close), close_body(65535)), S::Failed, 1002, {}},
      {"close code 1005", client_frame(op(Opcode::Close), close_body(1005)), S::Failed, 1002, {}},
      {"close code 999", client_frame(op(Opcode::Close), close_body(999)), S::Failed, 1002, {}},
      {"close code 2999", client_frame(op(Opcode::Close), close_body(2999)), S::Failed, 1002, {}},
      {"close reason not UTF-8", client_frame(op(Opcode::Close), close_body(1000, "\xff")), S::Failed, 1007, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The limit is set high enough that the 70000-byte case stays within it.
    Outcome out = read_all(c.bytes, 100000);
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.fail_code, c.fail_code);
    EXPECT_EQ(out.events, c.events);
  }
}

TEST(FrameReader, MessageSizeLimitCoversAllFragmentsAndIsCheckedFromTheHeader) {
  struct Case {
    const char* name;
    std::string bytes;
    S status;
    std::uint16_t fail_code;
  };
  // With a limit of 10 bytes, ten are accepted and eleven are refused with 1009.
  const Case cases[] = {
      {"at the limit", client_frame(op(Opcode::Text), std::string(10, 'a')), S::More, 0},
      {"one over", client_frame(op(Opcode::Text), std::string(11, 'a')), S::Failed, 1009},
      {"fragments over together",
       client_frame(op(Opcode::Text, false), std::string(6, 'a')) +
           client_frame(op(Opcode::Continuation), std::string(5, 'a')),
       S::Failed, 1009},
      // Only the header of a huge frame has arrived: refused at once rather
      // than after waiting for (and holding) its payload.
      {"header alone", client_frame(op(Opcode::Binary), std::string(70000, 'b')).substr(0, 14), S::Failed, 1009},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The 14-byte prefix in the header-only case is 2 header bytes, 8 length bytes and the 4-byte
    // mask key, with no payload yet.
    Outcome out = read_all(c.bytes, 10);
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.fail_code, c.fail_code);
  }
}

// The same stream cut at every point: messages come out whole and in order,
// and once everything is through nothing is held.
TEST(FrameReader, BytesArrivingInAnyPiecesGiveTheSameMessages) {
  // The stream uses all three length forms and has a fragmented binary message, so cuts land
  // inside headers, mask keys and payloads.
  const std::string stream = client_frame(op(Opcode::Text), "first") + client_frame(op(Opcode::Ping), "") +
                             client_frame(op(Opcode::Binary, false), std::string(200, 'z')) +
                             client_frame(op(Opcode::Continuation), "!") +
                             client_frame(op(Opcode::Text), std::string(70000, 'q'));
  const std::vector<std::string> want = {"text:first", "ping:", "binary:" + std::string(200, 'z') + "!",
                                         "text:" + std::string(70000, 'q')};
  // Pieces of 1, 3 and 7 bytes split every header; 130 and 4096 split payloads across several
  // feeds.
  for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{130}, std::size_t{4096}}) {
    SCOPED_TRACE(piece);
    FrameReader reader(100000);
    Recorder rec;
    // feed takes a mutable span, so each round works on a fresh copy of the stream.
    std::string copy = stream;
    for (std::size_t at = 0; at < copy.size(); at += piece) {
      std::size_t n = std::min(piece, copy.size() - at);
      // The stream holds no close frame, so every piece, even one that completes no frame, must
      // return More.
      ASSERT_EQ(reader.feed(std::span<char>(copy.data() + at, n), rec), S::More);
    }
    EXPECT_EQ(rec.events, want);
    // After the last complete frame, held_bytes must be zero, which shows a finished frame's bytes
    // are not kept.
    EXPECT_EQ(reader.held_bytes(), 0u);
  }
}

TEST(FrameReader, StaysFailedOnceARuleWasBroken) {
  FrameReader reader(100);
  Recorder rec;
  std::string bad = client_frame(op(Opcode::Text), "x", false);
  // This frame is refused because it is unmasked.
  ASSERT_EQ(reader.feed(std::span<char>(bad.data(), bad.size()), rec), S::Failed);
  std::string good = client_frame(op(Opcode::Text), "y");
  // A valid masked frame fed after the failure is still refused and delivers nothing.
  EXPECT_EQ(reader.feed(std::span<char>(good.data(), good.size()), rec), S::Failed);
  EXPECT_TRUE(rec.events.empty());
}

TEST(FrameWriter, HeadersUseTheShortestLengthForm) {
  struct Case {
    Opcode kind;
    std::uint64_t size;
    std::vector<std::uint8_t> header;
  };
  const Case cases[] = {
      {Opcode::Text, 0, {0x81, 0}},
      {Opcode::Text, 125, {0x81, 125}},
      {Opcode::Text, 126, {0x81, 126, 0, 126}},
      {Opcode::Text, 65535, {0x81, 126, 0xff, 0xff}},
      {Opcode::Text, 65536, {0x81, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
      {Opcode::Ping, 0, {0x89, 0}},
      {Opcode::Pong, 3, {0x8a, 3}},
      {Opcode::Close, 2, {0x88, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::uint8_t out[MaxFrameHeader];
    // n is the header's byte count, which fits within MaxFrameHeader bytes.
    std::size_t n = write_frame_header(c.kind, c.size, out);
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + n), c.header);
  }
}

TEST(FrameWriter, ClosePayloadFitsAControlFrameAndStaysUtf8) {
  EXPECT_EQ(close_payload(4001, "tookover"), close_body(4001, "tookover"));
  // 121 ASCII bytes then a two-byte character that would straddle the
  // 123-byte limit: the character is left out whole.
  std::string reason = std::string(122, 'r') + "\xc3\xa9";
  // The two code bytes plus at most 123 reason bytes make 125, the control frame payload limit.
  std::string p = close_payload(1001, reason);
  EXPECT_EQ(p, close_body(1001, std::string(122, 'r')));
  // What the relay writes, its own reader takes back (masked as a client
  // would send it).
  Outcome out = read_all(client_frame(op(Opcode::Close), close_payload(1008, std::string(200, 'x'))));
  EXPECT_EQ(out.status, S::Closed);
  EXPECT_EQ(out.events, std::vector<std::string>{"close:1008"});
}

}  // namespace
}  // namespace nimbra::relay
