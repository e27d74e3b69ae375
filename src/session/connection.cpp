#include "session/connection.h"

#include <algorithm>
#include <deque>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "session/envelope.h"
#include "session/handler.h"
#include "session/ws_stream.h"

namespace nimbra::session {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Frames read by the long-lived reader, waiting for the loop. Reading stays
// with one coroutine because cancelling a read mid-frame breaks the stream.
struct Inbox {
  std::deque<WsFrame> frames;
  std::size_t controls = 0;  // ping and pong frames seen
};

asio::awaitable<void> read_frames(std::shared_ptr<WsStream> stream, std::shared_ptr<Inbox> inbox,
                                  std::shared_ptr<Wake> wake) {
  for (;;) {
    WsFrame frame = co_await stream->read();
    const bool last = frame.kind == WsFrame::Kind::Close || frame.kind == WsFrame::Kind::End ||
                      frame.kind == WsFrame::Kind::Error;
    inbox->frames.push_back(std::move(frame));
    wake->notify();
    if (last) co_return;
  }
}

struct ConnectAttempt {
  bool done = false;
  WsConnectResult result;
};

enum class Source { Frame, Control, Command, Timer };

ConnectionOutcome reconnect() { return {ConnectionOutcome::Kind::Reconnect, {}}; }
ConnectionOutcome left() { return {ConnectionOutcome::Kind::Left, {}}; }
ConnectionOutcome terminal(std::string reason) { return {ConnectionOutcome::Kind::Terminal, std::move(reason)}; }

asio::awaitable<ConnectionOutcome> serve(const SessionContext& context, CommandQueue& commands, Wake& wake,
                                         WsStream& stream, Inbox& inbox) {
  const SessionTiming& timing = context.timing;
  const RoomIdentity me{context.code, context.did, context.room};
  ConnectionState state;
  Clock::time_point last_rx = Clock::now();
  Clock::time_point last_ping = last_rx;
  std::minstd_rand chooser(std::random_device{}());

  for (;;) {
    if (state.joined && Clock::now() - last_ping >= timing.ping_every) {
      last_ping = Clock::now();
      if (!co_await stream.write_text(PingEnvelope)) co_return reconnect();
    }
    // Besides the dead-relay deadline, wake when the next ping is due, so a
    // quiet but healthy relay is pinged instead of given up.
    const Clock::time_point deadline = state.joined
                                           ? std::min(last_rx + timing.dead_after, last_ping + timing.ping_every)
                                           : Clock::now() + timing.idle_wait;

    Source source;
    for (;;) {
      Source ready[4];
      std::size_t count = 0;
      if (!inbox.frames.empty()) ready[count++] = Source::Frame;
      if (inbox.controls > 0) ready[count++] = Source::Control;
      if (commands.ready()) ready[count++] = Source::Command;
      if (Clock::now() >= deadline) ready[count++] = Source::Timer;
      if (count > 0) {
        source = ready[std::uniform_int_distribution<std::size_t>(0, count - 1)(chooser)];
        break;
      }
      co_await wake.wait_until(deadline);
    }

    switch (source) {
      case Source::Timer:
        if (state.joined && Clock::now() - last_rx >= timing.dead_after) {
          context.log("heartbeat dead");
          co_return reconnect();
        }
        break;
      case Source::Command:
        co_return left();
      case Source::Control:
        --inbox.controls;
        last_rx = Clock::now();
        break;
      case Source::Frame: {
        WsFrame frame = std::move(inbox.frames.front());
        inbox.frames.pop_front();
        switch (frame.kind) {
          case WsFrame::Kind::End:
            co_return reconnect();
          case WsFrame::Kind::Error:
            context.log("ws err kind " + error_kind(frame.text));
            co_return reconnect();
          case WsFrame::Kind::Close:
            context.log("close " + std::to_string(frame.close_code));
            if (auto reason = close_code_reason(frame.close_code)) co_return terminal(std::move(*reason));
            co_return reconnect();
          case WsFrame::Kind::Binary:
            last_rx = Clock::now();
            break;
          case WsFrame::Kind::Text: {
            last_rx = Clock::now();
            EnvelopeActions actions = handle_envelope(state, frame.text, me, context.log, context.post);
            for (const std::string& envelope : actions.sends) co_await stream.write_text(envelope);
            if (actions.terminal) co_return terminal(std::move(*actions.terminal));
            break;
          }
        }
        break;
      }
    }
  }
}

}  // namespace

asio::awaitable<ConnectionOutcome> run_connection(const SessionContext& context, CommandQueue& commands,
                                                  std::shared_ptr<Wake> wake) {
  if (commands.ready()) co_return left();
  const std::string url = connect_url(context.relay_url, context.room, context.did, context.label);
  context.post(status_event(std::string(StatusConnecting)));

  // The attempt runs beside us so that Leave is noticed while connecting; a
  // connection abandoned that way is dropped when it completes.
  auto attempt = std::make_shared<ConnectAttempt>();
  asio::co_spawn(
      wake->strand(),
      [attempt, wake, url, ca = context.extra_ca_file]() -> asio::awaitable<void> {
        attempt->result = co_await connect_websocket(url, ca);
        attempt->done = true;
        wake->notify();
      },
      asio::detached);
  while (!attempt->done) {
    if (commands.ready()) co_return left();
    co_await wake->wait_until(Clock::time_point::max());
  }
  if (!attempt->result.stream) {
    context.log("connect failed kind " + error_kind(attempt->result.error));
    co_return reconnect();
  }
  std::shared_ptr<WsStream> stream = std::move(attempt->result.stream);
  context.log("socket open");

  auto inbox = std::make_shared<Inbox>();
  stream->set_on_control([inbox, wake] {
    ++inbox->controls;
    wake->notify();
  });
  asio::co_spawn(wake->strand(), read_frames(stream, inbox, wake), asio::detached);

  ConnectionOutcome outcome = co_await serve(context, commands, *wake, *stream, *inbox);
  if (outcome.kind == ConnectionOutcome::Kind::Reconnect) {
    stream->abort();
  } else {
    // The close handshake finishes on its own; the session need not wait.
    asio::co_spawn(
        wake->strand(),
        [stream]() -> asio::awaitable<void> {
          co_await stream->close();
          stream->abort();
        },
        asio::detached);
  }
  co_return outcome;
}

}  // namespace nimbra::session
