/*
 * Reads the frames a client sends and builds the unmasked frames the relay sends. When nothing is
 * pending, feed parses the new bytes where they lie and copies only a trailing incomplete frame
 * into pending_; otherwise it appends to pending_ and parses that. parse checks each header,
 * unmasks the payload in place and hands whole messages and control frames to the sink, gathering
 * fragments in message_ until the final one. Once status_ leaves More, after a broken rule or a
 * close frame, nothing more is parsed.
 */
#include "relay/ws_frame.h"

#include <cstring>

#include "lib/utf8.h"

namespace nimbra::relay {
namespace {

// The largest length the 7-bit field gives directly, since 126 and 127 announce extended lengths.
constexpr std::size_t MaxControlPayload = 125;

void unmask(char* data, std::uint64_t size, const std::uint8_t* key) {
  // The 4-byte key repeats: byte i is XORed with key[i & 3], so byte 5 uses key[1].
  for (std::uint64_t i = 0; i < size; ++i) data[i] = static_cast<char>(static_cast<std::uint8_t>(data[i]) ^ key[i & 3]);
}

bool is_known_opcode(std::uint8_t op) {
  // Opcodes 3 to 7 and 11 to 15 match no case and reach the false below.
  switch (static_cast<Opcode>(op)) {
    case Opcode::Continuation:
    case Opcode::Text:
    case Opcode::Binary:
    case Opcode::Close:
    case Opcode::Ping:
    case Opcode::Pong: return true;
  }
  return false;
}

// A buffer that is empty again gives its memory back: what a burst grew
// must not stay with a member that then idles for hours.
void release_if_empty(std::string& s) {
  // A default string's capacity is its inline size, so only heap-grown buffers are swapped for an
  // empty one.
  if (s.empty() && s.capacity() > std::string().capacity()) std::string().swap(s);
}

}  // namespace

bool is_sendable_close_code(std::uint16_t code) {
  if (code >= 1000 && code <= 1003) return true;
  // 1004 is reserved, 1005 and 1006 stand for "no code" and "dropped" and
  // never travel in a frame, 1015 is the TLS failure stand-in.
  if (code >= 1007 && code <= 1014) return true;
  return code >= 3000 && code <= 4999;
}

FrameReader::Status FrameReader::feed(std::span<char> bytes, FrameSink& sink) {
  if (status_ != Status::More) return status_;
  if (pending_.empty()) {
    std::size_t used = parse(bytes, sink);
    // Only the unused tail is copied; bytes holding only complete frames are never kept.
    if (status_ == Status::More && used < bytes.size()) pending_.assign(bytes.data() + used, bytes.size() - used);
  } else {
    pending_.append(bytes.data(), bytes.size());
    // Parsing inside pending_ unmasks its bytes there; erasing the used prefix moves the
    // incomplete frame to the front.
    std::size_t used = parse(std::span<char>(pending_.data(), pending_.size()), sink);
    if (status_ == Status::More)
      pending_.erase(0, used);
    else
      pending_.clear();
  }
  release_if_empty(pending_);
  return status_;
}

// Returns 0 so parse can return it directly; feed then stores nothing or clears pending_, because
// the status is no longer More.
std::size_t FrameReader::fail(std::uint16_t code) {
  status_ = Status::Failed;
  fail_code_ = code;
  message_.clear();
  release_if_empty(message_);
  return 0;
}

std::size_t FrameReader::parse(std::span<char> data, FrameSink& sink) {
  std::size_t pos = 0;
  while (status_ == Status::More) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(data.data() + pos);
    const std::size_t avail = data.size() - pos;
    // Two bytes carry FIN, reserved bits, opcode, mask bit and the short length; fewer wait for
    // the next feed.
    if (avail < 2) break;
    const bool fin = (p[0] & 0x80) != 0;
    // No extension is ever agreed on, so the reserved bits must stay clear.
    if ((p[0] & 0x70) != 0) return fail(CloseProtocolError);
    const std::uint8_t op = p[0] & 0x0f;
    if (!is_known_opcode(op)) return fail(CloseProtocolError);
    // Every frame from a client is masked.
    if ((p[1] & 0x80) == 0) return fail(CloseProtocolError);
    const bool control = (op & 0x08) != 0;
    std::uint64_t size = p[1] & 0x7f;
    std::size_t header = 2;
    // Checked before any extended length, so a control frame never needs more than the 2-byte
    // header form.
    if (control && (!fin || size > MaxControlPayload)) return fail(CloseProtocolError);
    if (size == 126) {
      if (avail < 4) break;
      size = (std::uint64_t{p[2]} << 8) | p[3];
      header = 4;
      // Lengths must use their shortest form.
      if (size < 126) return fail(CloseProtocolError);
    } else if (size == 127) {
      if (avail < 10) break;
      size = 0;
      for (int i = 2; i < 10; ++i) size = (size << 8) | p[i];
      header = 10;
      // The top bit must be clear, and anything below 65536 fits the 2-byte form.
      if ((size >> 63) != 0 || size < 0x10000) return fail(CloseProtocolError);
    }
    if (!control) {
      // A continuation with no open message, or a new data frame while one is open, breaks
      // fragment order.
      const bool in_message = message_kind_ != Opcode::Continuation;
      if (static_cast<Opcode>(op) == Opcode::Continuation ? !in_message : in_message)
        return fail(CloseProtocolError);
      // Refused as soon as the header says so, before the payload is read.
      if (size > max_message_ || message_.size() > max_message_ - size) return fail(CloseTooBig);
    }
    if (avail < header + 4) break;
    const std::uint8_t* key = p + header;
    header += 4;
    // Cannot wrap, since avail >= header + 4 was just checked.
    if (avail - header < size) break;
    char* payload = data.data() + pos + header;
    unmask(payload, size, key);
    pos += header + static_cast<std::size_t>(size);
    const std::string_view body(payload, static_cast<std::size_t>(size));

    switch (static_cast<Opcode>(op)) {
      case Opcode::Text:
      case Opcode::Binary:
        if (!fin) {
          message_kind_ = static_cast<Opcode>(op);
          // The first fragment replaces whatever message_ held and opens the message.
          message_.assign(body);
          break;
        }
        if (op == static_cast<std::uint8_t>(Opcode::Text) && !core::is_valid_utf8(body)) return fail(CloseBadPayload);
        sink.on_message(static_cast<Opcode>(op), body);
        break;
      case Opcode::Continuation: {
        message_.append(body);
        if (!fin) break;
        const Opcode kind = message_kind_;
        message_kind_ = Opcode::Continuation;
        if (kind == Opcode::Text && !core::is_valid_utf8(message_)) return fail(CloseBadPayload);
        sink.on_message(kind, message_);
        message_.clear();
        release_if_empty(message_);
        break;
      }
      case Opcode::Ping: sink.on_ping(body); break;
      case Opcode::Pong: sink.on_pong(); break;
      case Opcode::Close: {
        std::uint16_t code = CloseNoStatus;
        if (size == 1) return fail(CloseProtocolError);
        if (size >= 2) {
          // The code is big-endian: bytes 0x03 0xE8 give 1000.
          code = static_cast<std::uint16_t>((static_cast<std::uint8_t>(body[0]) << 8) | static_cast<std::uint8_t>(body[1]));
          if (!is_sendable_close_code(code)) return fail(CloseProtocolError);
          if (!core::is_valid_utf8(body.substr(2))) return fail(CloseBadPayload);
        }
        status_ = Status::Closed;
        message_.clear();
        release_if_empty(message_);
        sink.on_close(code);
        // Bytes after the close frame stay unread and unmasked.
        return pos;
      }
    }
  }
  return pos;
}

std::size_t write_frame_header(Opcode kind, std::uint64_t payload_size, std::uint8_t* out) {
  out[0] = static_cast<std::uint8_t>(0x80 | static_cast<std::uint8_t>(kind));
  // Uses the shortest length form, the same rule parse enforces on clients.
  if (payload_size < 126) {
    out[1] = static_cast<std::uint8_t>(payload_size);
    return 2;
  }
  if (payload_size <= 0xffff) {
    out[1] = 126;
    out[2] = static_cast<std::uint8_t>(payload_size >> 8);
    out[3] = static_cast<std::uint8_t>(payload_size);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(payload_size >> (56 - 8 * i));
  return 10;
}

std::string close_payload(std::uint16_t code, std::string_view reason) {
  std::string out;
  out.push_back(static_cast<char>(code >> 8));
  out.push_back(static_cast<char>(code & 0xff));
  // Leaves room for the 2 code bytes: at most 123 reason bytes.
  std::size_t keep = std::min(reason.size(), MaxControlPayload - 2);
  // Never cut a character in two: the reason must stay UTF-8.
  while (keep < reason.size() && keep > 0 && (static_cast<std::uint8_t>(reason[keep]) & 0xc0) == 0x80) --keep;
  out.append(reason.substr(0, keep));
  return out;
}

std::string make_frame(Opcode kind, std::string_view payload) {
  std::uint8_t header[MaxFrameHeader];
  std::size_t n = write_frame_header(kind, payload.size(), header);
  std::string out(reinterpret_cast<const char*>(header), n);
  out.append(payload);
  return out;
}

}  // namespace nimbra::relay
