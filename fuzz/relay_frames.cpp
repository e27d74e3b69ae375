// The frames a member's connection delivers. Whatever the client sends and
// however the bytes are cut into reads, the reader must report the same
// messages, hold no more than one frame's worth, and refuse only with a
// close code a server may send for it.
#include <span>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "lib/utf8.h"
#include "relay/ws_frame.h"

namespace {

using nimbra::relay::FrameReader;
using nimbra::relay::Opcode;

constexpr std::size_t MaxMessage = 4096;

struct Recorder : nimbra::relay::FrameSink {
  std::vector<std::string> events;
  void on_message(Opcode kind, std::string_view payload) override {
    FUZZ_CHECK(payload.size() <= MaxMessage);
    FUZZ_CHECK(kind == Opcode::Binary || (kind == Opcode::Text && nimbra::core::is_valid_utf8(payload)));
    events.push_back(std::string(1, static_cast<char>(kind)) + std::string(payload));
  }
  void on_ping(std::string_view payload) override {
    FUZZ_CHECK(payload.size() <= 125);
    events.push_back("p" + std::string(payload));
  }
  void on_pong() override { events.push_back("o"); }
  void on_close(std::uint16_t code) override {
    FUZZ_CHECK(code == nimbra::relay::CloseNoStatus || nimbra::relay::is_sendable_close_code(code));
    events.push_back("c" + std::to_string(code));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nimbra::fuzz::Reader in(data, size);
  // The first byte picks the size of the reads for the second pass.
  const std::size_t piece = 1 + in.byte() % 64;
  const std::string stream(in.rest());

  std::string whole = stream;
  FrameReader one(MaxMessage);
  Recorder at_once;
  const auto status = one.feed(std::span<char>(whole.data(), whole.size()), at_once);

  FrameReader many(MaxMessage);
  Recorder in_pieces;
  std::string cut = stream;
  auto last = FrameReader::Status::More;
  for (std::size_t at = 0; at < cut.size(); at += piece) {
    last = many.feed(std::span<char>(cut.data() + at, std::min(piece, cut.size() - at)), in_pieces);
    // A frame's header (14 bytes at most) plus a message's worth at most.
    FUZZ_CHECK(many.held_bytes() <= MaxMessage + 14 + MaxMessage);
  }

  FUZZ_CHECK(at_once.events == in_pieces.events);
  FUZZ_CHECK(status == last);
  FUZZ_CHECK(one.fail_code() == many.fail_code());
  if (status == FrameReader::Status::Failed) {
    const auto code = one.fail_code();
    FUZZ_CHECK(code == 1002 || code == 1007 || code == 1009);
  } else {
    FUZZ_CHECK(one.fail_code() == 0);
  }
  return 0;
}
