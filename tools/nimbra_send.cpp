// nimbra-send: plays the paired device. It joins the room of a pairing
// code, pairs with every member present, and sends texts sealed exactly as
// the phone app does; with --listen it also prints texts sent to it.
//
// It is also what scripts and tests use to prove delivery, so it must never
// claim success for a text that did not leave: every text is checked before
// anything is sent, envelopes are paced under the relay's default limits,
// and every wait has a deadline.
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "arguments.h"
#include "crypto/chain.h"
#include "crypto/random.h"
#include "lib/b64url.h"
#include "lib/identifiers.h"
#include "lib/utf8.h"
#include "session/command_queue.h"
#include "session/envelope.h"
#include "session/handler.h"
#include "session/ws_stream.h"
#include "wire/relay_protocol.h"

namespace asio = boost::asio;
namespace json = boost::json;
using namespace nimbra;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view CodeAlphabet = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";
constexpr auto ListenPingEvery = std::chrono::seconds(20);

// The relay's default limits (nimbra-relay --max-frame-bytes, --msg-rate,
// --msg-burst are 1 MiB, 50/s and 100). We stay well inside them: the relay
// counts every envelope, pairing and pings included, and closes the
// connection on the first one too many.
constexpr std::size_t MaxEnvelopeBytes = 1048576;
constexpr double DefaultRate = 40;
// The relay's connection ids are 22 characters; the size check leaves room
// for far longer ones so that it never depends on the relay's choice.
constexpr std::size_t LongestCid = 64;
constexpr std::size_t MidBytes = 12;

struct Options {
  std::string code;
  std::string relay;
  std::string label = "nimbra-send";
  std::string ca_file;
  double timeout_seconds = 15;
  double rate = DefaultRate;
  bool listen = false;
  std::vector<std::string> texts;
};

// Exit statuses; scripts tell "try again once the host is up" (2) from
// "texts were refused or lost" (1).
constexpr int ExitSent = 0;
constexpr int ExitFailed = 1;
constexpr int ExitUsage = 2;
constexpr int ExitNobodyPaired = 2;

constexpr const char* UsageText =
    "usage: nimbra-send code\n"
    "       nimbra-send --code CODE [--relay URL] [--label TEXT] [--timeout S] [--rate N] [--ca FILE] [--listen]\n"
    "                   [TEXT...]\n"
    "Joins the room of CODE, pairs with every device there and sends each TEXT to each of them;\n"
    "without TEXT, each line of standard input is sent. --listen stays and prints texts sent to it.\n"
    "  --timeout S  limit for connecting and pairing, and again for sending beyond its pacing (default 15)\n"
    "  --rate N     envelopes per second at most, after a burst of N/2 (default 40, under the\n"
    "               relay's default limit of 50/s with a burst of 100)\n"
    "Every text must be valid UTF-8 and fit one envelope of at most 1 MiB once sealed (about\n"
    "786000 bytes of plain ASCII text; control characters count six times); otherwise nothing is sent.\n"
    "Exit status: 0 every text was written and the connection closed cleanly; 1 a text was refused,\n"
    "or the connection failed or ended before every text was written (the message says how many were);\n"
    "2 usage error, or no device paired within --timeout.\n";

int usage() {
  std::fputs(UsageText, stderr);
  return ExitUsage;
}

std::string fresh_code() {
  std::string code;
  for (int i = 0; i < 8; ++i) {
    if (i == 4) code += '-';
    code += CodeAlphabet[randombytes_uniform(static_cast<std::uint32_t>(CodeAlphabet.size()))];
  }
  return code;
}

std::string random_mid() {
  std::array<std::uint8_t, MidBytes> bytes{};
  core::random_bytes(bytes);
  return core::b64url_encode(bytes);
}

std::string text_plaintext(std::string_view mid, std::string_view text) {
  return json::serialize(json::object{{"mid", mid}, {"text", text}});
}

// The largest the "text" envelope carrying `text` can be on the wire: built
// with the same serializers as the real one, the longest counter and cid.
std::size_t envelope_bytes(std::string_view text) {
  const std::string plaintext = text_plaintext(std::string(core::b64url_encoded_size(MidBytes), 'A'), text);
  const std::size_t blob = core::b64url_encoded_size(core::NonceBytes + plaintext.size() + core::TagBytes);
  return session::text_envelope(std::string(blob, 'A'), std::numeric_limits<std::uint32_t>::max(),
                                std::string(LongestCid, 'A'))
      .size();
}

// Why `text` can never be delivered, or nothing.
std::optional<std::string> undeliverable(std::string_view text) {
  if (!core::is_valid_utf8(text)) return std::string("is not valid UTF-8");
  if (const std::size_t bytes = envelope_bytes(text); bytes > MaxEnvelopeBytes) {
    return "is too long: its envelope would be " + std::to_string(bytes) + " bytes, the relay takes " +
           std::to_string(MaxEnvelopeBytes);
  }
  return std::nullopt;
}

Clock::duration seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// Token bucket for our own envelopes, starting full.
class Pacer {
 public:
  Pacer(double per_second, Clock::time_point now)
      : per_second_(per_second), capacity_(std::max(1.0, per_second / 2)), tokens_(capacity_), stamp_(now) {}

  // When the next envelope may go.
  Clock::time_point ready_at(Clock::time_point now) {
    refill(now);
    if (tokens_ >= 1) return now;
    return now + seconds((1 - tokens_) / per_second_);
  }
  void take(Clock::time_point now) {
    refill(now);
    tokens_ -= 1;
  }

 private:
  void refill(Clock::time_point now) {
    tokens_ = std::min(capacity_, tokens_ + std::chrono::duration<double>(now - stamp_).count() * per_second_);
    stamp_ = now;
  }
  double per_second_;
  double capacity_;
  double tokens_;
  Clock::time_point stamp_;
};

// What the connecting and reading coroutine shares with the main one. It
// outlives `run` when a connect is abandoned at the deadline.
struct Wire {
  bool connect_done = false;
  session::WsConnectResult connected;
  std::deque<session::WsFrame> frames;
  bool write_timed_out = false;
};

asio::awaitable<void> connect_and_read(std::string url, std::string ca_file, std::shared_ptr<Wire> wire,
                                       std::shared_ptr<session::Wake> wake) {
  wire->connected = co_await session::connect_websocket(std::move(url), std::move(ca_file));
  wire->connect_done = true;
  wake->notify();
  const std::shared_ptr<session::WsStream> stream = wire->connected.stream;
  if (!stream) co_return;
  for (;;) {
    session::WsFrame frame = co_await stream->read();
    const auto kind = frame.kind;
    wire->frames.push_back(std::move(frame));
    wake->notify();
    if (kind != session::WsFrame::Kind::Text && kind != session::WsFrame::Kind::Binary) co_return;
  }
}

std::string describe_end(const session::WsFrame& frame) {
  switch (frame.kind) {
    case session::WsFrame::Kind::Close:
      return "the relay closed the connection (" + std::to_string(frame.close_code) + ")";
    case session::WsFrame::Kind::Error:
      return "the connection failed (" + frame.error.text + "; kind " + session::error_kind(frame.error) + ")";
    default:
      return "the relay ended the connection";
  }
}

enum class Phase { Pairing, Sending, Listening };

asio::awaitable<int> run(Options options) {
  const auto executor = co_await asio::this_coro::executor;
  const session::RoomIdentity me{options.code, core::new_device_id(), core::derive_room_id(options.code)};
  const std::string url = session::connect_url(options.relay, me.room, me.did, options.label);
  const Clock::duration timeout = seconds(options.timeout_seconds);
  const auto pair_deadline = Clock::now() + timeout;
  const std::size_t text_count = options.texts.size();

  auto wake = std::make_shared<session::Wake>(executor);
  auto wire = std::make_shared<Wire>();
  asio::co_spawn(executor, connect_and_read(url, options.ca_file, wire, wake), asio::detached);

  // The session library connects without a deadline of its own; a relay
  // that accepts and never answers is left behind here.
  while (!wire->connect_done && Clock::now() < pair_deadline) co_await wake->wait_until(pair_deadline);
  if (!wire->connect_done) {
    std::cerr << "nimbra-send: no device paired within " << options.timeout_seconds << " s (the relay at "
              << options.relay << " did not complete the connection)\n";
    co_return ExitNobodyPaired;
  }
  const std::shared_ptr<session::WsStream> stream = wire->connected.stream;
  if (!stream) {
    const session::WsError& error = wire->connected.error;
    std::cerr << "nimbra-send: cannot connect to " << options.relay << ": " << error.text << " (kind "
              << session::error_kind(error) << ")\n";
    co_return ExitFailed;
  }

  // Aborts the stream when a write or the closing handshake outlasts its
  // deadline: a relay that stops reading must not hold us.
  asio::steady_timer guard(executor);
  const auto guarded = [&](Clock::time_point deadline) {
    guard.expires_at(deadline);
    guard.async_wait([wire, stream](boost::system::error_code ec) {
      if (ec) return;
      wire->write_timed_out = true;
      stream->abort();
    });
  };

  session::ConnectionState state;
  const session::LogSink log = [](std::string_view line) {
    if (line == "handshake failed" || line == "text failed to open") std::cerr << "nimbra-send: " << line << "\n";
  };
  const session::EventSink post = [](session::SessionEvent event) {
    if (event.kind == session::SessionEvent::Kind::TextReceived) std::cout << event.text << std::endl;
  };

  Pacer pacer(options.rate, Clock::now());
  Phase phase = Phase::Pairing;
  std::deque<std::string> outbox;  // pairing replies and pings, before texts
  std::size_t next_text = 0;
  std::size_t texts_written = 0;
  std::vector<std::string> targets;  // cids still to get the current text
  std::size_t planned = 0;            // envelopes the send deadline allows for
  std::size_t widest = 0;             // most recipients of one text so far
  Clock::time_point send_start{};
  Clock::time_point send_deadline = Clock::time_point::max();
  Clock::time_point next_ping = Clock::now() + ListenPingEvery;
  bool confirming = false;  // our ping after the last text is on its way
  bool confirmed = false;   // and the relay answered it

  const auto written = [&] {
    return std::to_string(texts_written) + " of " + std::to_string(text_count) + " texts were written";
  };
  const auto plan = [&](std::size_t more) {
    planned += more;
    send_deadline = send_start + timeout + seconds(static_cast<double>(planned) / options.rate);
  };
  const auto write_deadline = [&] {
    switch (phase) {
      case Phase::Pairing: return pair_deadline;
      case Phase::Sending: return send_deadline;
      case Phase::Listening: break;
    }
    return Clock::now() + timeout;
  };
  // Ends a run whose connection dropped or failed before we closed it.
  const auto lost = [&](const std::string& why) {
    if (phase == Phase::Pairing) {
      std::cerr << "nimbra-send: " << why << " before any device paired\n";
    } else if (confirming && !confirmed) {
      std::cerr << "nimbra-send: " << why << " before the relay confirmed the texts; " << written() << "\n";
    } else if (phase == Phase::Sending || texts_written < text_count) {
      std::cerr << "nimbra-send: " << why << "; " << written() << "\n";
    } else {
      std::cerr << "nimbra-send: " << why << "\n";
    }
    return ExitFailed;
  };

  for (;;) {
    while (!wire->frames.empty()) {
      session::WsFrame frame = std::move(wire->frames.front());
      wire->frames.pop_front();
      if (frame.kind == session::WsFrame::Kind::Binary) continue;
      if (frame.kind != session::WsFrame::Kind::Text) {
        co_return lost(wire->write_timed_out ? "a write to the relay did not finish in time" : describe_end(frame));
      }
      if (confirming) {
        if (const auto envelope = session::parse_envelope(frame.text);
            envelope && session::string_member(*envelope, "type") == wire::TypePong) {
          confirmed = true;
          continue;
        }
      }
      session::EnvelopeActions actions = session::handle_envelope(state, frame.text, me, log, post);
      for (std::string& envelope : actions.sends) outbox.push_back(std::move(envelope));
      if (phase == Phase::Sending) plan(actions.sends.size());
      if (actions.terminal) {
        guarded(Clock::now() + timeout);
        co_await stream->close();
        co_return lost("the relay ended the membership: " + *actions.terminal);
      }
    }

    const auto now = Clock::now();
    const auto& links = state.tables.link_table;
    if (phase == Phase::Pairing) {
      // Send once every member that answered is linked, or at the deadline
      // to whoever is linked by then.
      if (!links.empty() && (state.tables.pending_exchanges.empty() || now >= pair_deadline)) {
        phase = Phase::Sending;
        send_start = now;
        widest = links.size();
        plan(text_count * widest + outbox.size());
      } else if (now >= pair_deadline) {
        std::cerr << "nimbra-send: no device paired within " << options.timeout_seconds << " s ("
                  << (state.joined ? "is the host running with the same code and relay?"
                                   : "the relay never confirmed the join")
                  << ")\n";
        stream->abort();
        co_return ExitNobodyPaired;
      }
    }
    if (phase == Phase::Sending && next_text == text_count && outbox.empty()) {
      if (options.listen) {
        phase = Phase::Listening;
      } else if (!confirming) {
        // The relay answers a ping only after it has read everything before
        // it, and only while it keeps the connection: its pong is the receipt
        // for the texts. Its answer to a close frame cannot be told apart
        // from a close that timed out.
        confirming = true;
        outbox.emplace_back(session::PingEnvelope);
        plan(1);
        continue;
      } else if (confirmed) {
        guarded(send_deadline);
        co_await stream->close();
        guard.cancel();
        if (!wire->write_timed_out) co_return ExitSent;
        std::cerr << "nimbra-send: the relay confirmed every text but did not answer the closing handshake in time\n";
        co_return ExitFailed;
      }
    }
    if (phase == Phase::Sending && now >= send_deadline) {
      stream->abort();
      co_return lost("sending did not finish within its time");
    }

    // At most one envelope per turn, so frames that arrived meanwhile (a
    // close, a member leaving) are seen before the next one.
    std::optional<std::string> envelope;
    bool is_text = false;
    if (!outbox.empty()) {
      envelope = outbox.front();
    } else if (phase == Phase::Sending && next_text < text_count) {
      if (targets.empty()) {
        if (links.empty()) {
          stream->abort();
          co_return lost("every paired device left");
        }
        for (const auto& [cid, unused] : links) targets.push_back(cid);
        if (targets.size() > widest) {
          plan((text_count - next_text) * (targets.size() - widest));
          widest = targets.size();
        }
      }
      is_text = true;
    } else if (options.listen && state.joined && now >= next_ping) {
      envelope = std::string(session::PingEnvelope);
    }
    const bool due = envelope || is_text;
    const auto ready = due ? pacer.ready_at(now) : Clock::time_point::max();
    if (due && ready <= now) {
      if (is_text) {
        const std::string cid = targets.back();
        targets.pop_back();
        const auto target = state.tables.link_table.find(cid);
        if (target != state.tables.link_table.end()) {
          const core::Sealed sealed =
              core::seal_next(target->second.send, text_plaintext(random_mid(), options.texts[next_text]));
          envelope = session::text_envelope(sealed.blob, sealed.n, cid);
        }
      } else if (!outbox.empty()) {
        outbox.pop_front();
      } else {
        next_ping = now + ListenPingEvery;
      }
      if (envelope) {
        pacer.take(now);
        guarded(write_deadline());
        const bool ok = co_await stream->write_text(*envelope);
        guard.cancel();
        if (!ok || wire->write_timed_out) {
          stream->abort();
          co_return lost(wire->write_timed_out ? "a write to the relay did not finish in time"
                                               : "writing to the relay failed");
        }
      }
      if (is_text && targets.empty()) texts_written = ++next_text;
      continue;
    }

    auto wake_at = std::min(ready, options.listen ? next_ping : Clock::time_point::max());
    if (phase == Phase::Pairing) wake_at = std::min(wake_at, pair_deadline);
    if (phase == Phase::Sending) wake_at = std::min(wake_at, send_deadline);
    co_await wake->wait_until(wake_at);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) {
    std::fputs("system randomness unavailable\n", stderr);
    return ExitFailed;
  }
  const std::vector<std::string> args = tools::utf8_arguments(argc, argv);
  if (args.size() == 1 && args[0] == "code") {
    std::cout << fresh_code() << "\n";
    return ExitSent;
  }
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(UsageText, stdout);
    return ExitSent;
  }
  Options options;
  if (const char* relay = std::getenv("NIMBRA_RELAY"); relay != nullptr && *relay != '\0') options.relay = relay;
  else options.relay = NIMBRA_DEFAULT_RELAY;
  const auto positive = [](const std::string& text, double& out) {
    char* end = nullptr;
    out = std::strtod(text.c_str(), &end);
    return end != text.c_str() && *end == '\0' && out > 0 && out < 1e9;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const auto value = [&]() -> const std::string* { return i + 1 < args.size() ? &args[++i] : nullptr; };
    if (arg == "--listen") {
      options.listen = true;
    } else if (arg == "--code" || arg == "--relay" || arg == "--label" || arg == "--timeout" || arg == "--ca" ||
               arg == "--rate") {
      const std::string* v = value();
      if (v == nullptr) return usage();
      if (arg == "--code") options.code = *v;
      if (arg == "--relay") options.relay = *v;
      if (arg == "--label") options.label = *v;
      if (arg == "--ca") options.ca_file = *v;
      if (arg == "--timeout" && !positive(*v, options.timeout_seconds)) return usage();
      if (arg == "--rate" && !positive(*v, options.rate)) return usage();
    } else if (arg.starts_with("--")) {
      return usage();
    } else {
      options.texts.push_back(arg);
    }
  }
  if (options.code.empty()) return usage();
  if (options.texts.empty() && !options.listen) {
    for (std::string line; std::getline(std::cin, line);) options.texts.push_back(line);
  }
  // Refused up front: a partial delivery would leave the receiver with some
  // texts and the sender guessing which.
  for (std::size_t i = 0; i < options.texts.size(); ++i) {
    if (auto why = undeliverable(options.texts[i])) {
      std::cerr << "nimbra-send: text " << i + 1 << " " << *why << "; nothing was sent\n";
      return ExitFailed;
    }
  }

  asio::io_context io;
  int status = ExitFailed;
  asio::co_spawn(io, run(std::move(options)), [&](std::exception_ptr error, int result) {
    status = error ? ExitFailed : result;
    io.stop();
  });
  io.run();
  return status;
}
