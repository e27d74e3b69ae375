// nimbra-send: plays the paired device. It joins the room of a pairing
// code, pairs with every member present, and sends texts sealed exactly as
// the phone app does; with --listen it also prints texts sent to it.
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "crypto/random.h"
#include "lib/b64url.h"
#include "lib/identifiers.h"
#include "session/command_queue.h"
#include "session/envelope.h"
#include "session/handler.h"
#include "session/ws_stream.h"

namespace asio = boost::asio;
namespace json = boost::json;
using namespace nimbra;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view CodeAlphabet = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";
constexpr auto ListenPingEvery = std::chrono::seconds(20);

struct Options {
  std::string code;
  std::string relay;
  std::string label = "nimbra-send";
  std::string ca_file;
  double timeout_seconds = 15;
  bool listen = false;
  std::vector<std::string> texts;
};

int usage() {
  std::fputs(
      "usage: nimbra-send code\n"
      "       nimbra-send --code CODE [--relay URL] [--label TEXT] [--timeout S] [--ca FILE] [--listen] [TEXT...]\n"
      "Without TEXT, each line of standard input is sent.\n",
      stderr);
  return 2;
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
  std::array<std::uint8_t, 12> bytes{};
  core::random_bytes(bytes);
  return core::b64url_encode(bytes);
}

struct Inbox {
  std::deque<session::WsFrame> frames;
};

asio::awaitable<void> read_frames(std::shared_ptr<session::WsStream> stream, std::shared_ptr<Inbox> inbox,
                                  std::shared_ptr<session::Wake> wake) {
  for (;;) {
    session::WsFrame frame = co_await stream->read();
    const auto kind = frame.kind;
    inbox->frames.push_back(std::move(frame));
    wake->notify();
    if (kind != session::WsFrame::Kind::Text && kind != session::WsFrame::Kind::Binary) co_return;
  }
}

asio::awaitable<int> run(Options options) {
  const auto executor = co_await asio::this_coro::executor;
  const session::RoomIdentity me{options.code, core::new_device_id(), core::derive_room_id(options.code)};
  const std::string url = session::connect_url(options.relay, me.room, me.did, options.label);
  session::WsConnectResult connected = co_await session::connect_websocket(url, options.ca_file);
  if (!connected.stream) {
    std::cerr << "nimbra-send: cannot connect to " << options.relay << ": " << connected.error << "\n";
    co_return 1;
  }
  auto stream = connected.stream;
  auto wake = std::make_shared<session::Wake>(executor);
  auto inbox = std::make_shared<Inbox>();
  asio::co_spawn(executor, read_frames(stream, inbox, wake), asio::detached);

  session::ConnectionState state;
  const session::LogSink log = [](std::string_view line) {
    if (line == "handshake failed" || line == "text failed to open") std::cerr << "nimbra-send: " << line << "\n";
  };
  const session::EventSink post = [](session::SessionEvent event) {
    if (event.kind == session::SessionEvent::Kind::TextReceived) std::cout << event.text << std::endl;
  };

  const auto give_up_at =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.timeout_seconds));
  Clock::time_point last_ping = Clock::now();
  bool sent = false;
  for (;;) {
    const auto& links = state.tables.link_table;
    // Send once every member that answered is linked, or at the deadline to
    // whoever is linked by then.
    if (!sent && !links.empty() && (state.tables.pending_exchanges.empty() || Clock::now() >= give_up_at)) {
      for (const std::string& text : options.texts) {
        for (auto& [cid, link] : state.tables.link_table) {
          const std::string plaintext = json::serialize(json::object{{"mid", random_mid()}, {"text", text}});
          const core::Sealed sealed = core::seal_next(link.send, plaintext);
          if (!co_await stream->write_text(session::text_envelope(sealed.blob, sealed.n, cid))) {
            std::cerr << "nimbra-send: sending failed\n";
            co_return 1;
          }
        }
      }
      sent = true;
      if (!options.listen) {
        co_await stream->close();
        co_return 0;
      }
    }
    if (!sent && Clock::now() >= give_up_at) {
      std::cerr << "nimbra-send: no device paired within " << options.timeout_seconds
                << " s (is the host running with the same code and relay?)\n";
      stream->abort();
      co_return 2;
    }
    if (options.listen && state.joined && Clock::now() - last_ping >= ListenPingEvery) {
      last_ping = Clock::now();
      co_await stream->write_text(session::PingEnvelope);
    }

    if (inbox->frames.empty()) {
      co_await wake->wait_until(sent ? last_ping + ListenPingEvery : std::min(give_up_at, last_ping + ListenPingEvery));
      continue;
    }
    session::WsFrame frame = std::move(inbox->frames.front());
    inbox->frames.pop_front();
    switch (frame.kind) {
      case session::WsFrame::Kind::Binary:
        break;
      case session::WsFrame::Kind::Text: {
        session::EnvelopeActions actions = session::handle_envelope(state, frame.text, me, log, post);
        for (const std::string& envelope : actions.sends) co_await stream->write_text(envelope);
        if (actions.terminal) {
          std::cerr << "nimbra-send: relay ended the membership: " << *actions.terminal << "\n";
          co_await stream->close();
          co_return 1;
        }
        break;
      }
      case session::WsFrame::Kind::Close:
        std::cerr << "nimbra-send: relay closed the connection (" << frame.close_code << ")\n";
        co_return sent ? 0 : 1;
      case session::WsFrame::Kind::End:
      case session::WsFrame::Kind::Error:
        std::cerr << "nimbra-send: connection lost " << frame.text << "\n";
        co_return sent ? 0 : 1;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) {
    std::fputs("system randomness unavailable\n", stderr);
    return 1;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "code") {
    std::cout << fresh_code() << "\n";
    return 0;
  }
  Options options;
  if (const char* relay = std::getenv("NIMBRA_RELAY"); relay != nullptr && *relay != '\0') options.relay = relay;
  else options.relay = NIMBRA_DEFAULT_RELAY;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const auto value = [&]() -> const std::string* { return i + 1 < args.size() ? &args[++i] : nullptr; };
    if (arg == "--listen") {
      options.listen = true;
    } else if (arg == "--code" || arg == "--relay" || arg == "--label" || arg == "--timeout" || arg == "--ca") {
      const std::string* v = value();
      if (v == nullptr) return usage();
      if (arg == "--code") options.code = *v;
      if (arg == "--relay") options.relay = *v;
      if (arg == "--label") options.label = *v;
      if (arg == "--ca") options.ca_file = *v;
      if (arg == "--timeout") {
        char* end = nullptr;
        options.timeout_seconds = std::strtod(v->c_str(), &end);
        if (end == v->c_str() || *end != '\0' || !(options.timeout_seconds > 0)) return usage();
      }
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

  asio::io_context io;
  int status = 1;
  asio::co_spawn(io, run(std::move(options)), [&](std::exception_ptr error, int result) {
    status = error ? 1 : result;
    io.stop();
  });
  io.run();
  return status;
}
