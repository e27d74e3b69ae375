#include "session/connection.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "session/envelope.h"
#include "session/handler.h"
#include "session/ws_stream.h"

namespace nimbra::session {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Bounds on what one connection holds, far above what a healthy relay ever
// causes: beyond them the connection stops reading (the relay's frames wait
// in the socket) or stops taking frames (until the relay reads what we sent).
// Nothing is dropped; a relay that stays stuck meets the write deadline or
// the dead-relay limit.
constexpr std::size_t InboxFrames = 1024;
constexpr std::size_t InboxBytes = 4 * 1024 * 1024;
constexpr std::size_t OutboxBytes = 256 * 1024;

// What the reader, the writer and the loop of one connection share. All
// three run on the session's strand, so nothing here locks.
struct Pipe {
  explicit Pipe(const asio::any_io_executor& strand) : reader_wake(strand), writer_wake(strand) {}

  // Frames read, waiting for the loop. Reading stays with one coroutine
  // because cancelling a read mid-frame breaks the stream.
  std::deque<WsFrame> inbox;
  std::size_t inbox_bytes = 0;
  std::size_t controls = 0;  // ping and pong frames seen
  // When the relay was last heard from: frames count when they arrive, not
  // when the loop gets round to them.
  Clock::time_point last_arrival;

  // Envelopes waiting for the writer, and the write in progress.
  std::deque<std::string> outbox;
  std::size_t outbox_bytes = 0;
  std::optional<Clock::time_point> write_started;  // kept when the write failed

  bool closing = false;  // the writer sends what is queued, then a close frame
  bool stopped = false;  // the connection is over; reader and writer end

  Wake reader_wake;  // room in the inbox, or stopped
  Wake writer_wake;  // something to write, closing, or stopped

  bool inbox_full() const { return inbox.size() >= InboxFrames || inbox_bytes >= InboxBytes; }
  bool outbox_full() const { return outbox_bytes >= OutboxBytes; }

  WsFrame take_frame() {
    WsFrame frame = std::move(inbox.front());
    inbox.pop_front();
    inbox_bytes -= frame.text.size();
    reader_wake.notify();
    return frame;
  }
  void send(std::string envelope) {
    outbox_bytes += envelope.size();
    outbox.push_back(std::move(envelope));
    writer_wake.notify();
  }
  void stop() {
    stopped = true;
    reader_wake.notify();
    writer_wake.notify();
  }
};

asio::awaitable<void> read_frames(std::shared_ptr<WsStream> stream, std::shared_ptr<Pipe> pipe,
                                  std::shared_ptr<Wake> wake) {
  for (;;) {
    while (pipe->inbox_full() && !pipe->stopped) co_await pipe->reader_wake.wait_until(Clock::time_point::max());
    if (pipe->stopped) co_return;
    WsFrame frame = co_await stream->read();
    pipe->last_arrival = Clock::now();
    const bool last = frame.kind == WsFrame::Kind::Close || frame.kind == WsFrame::Kind::End ||
                      frame.kind == WsFrame::Kind::Error;
    pipe->inbox_bytes += frame.text.size();
    pipe->inbox.push_back(std::move(frame));
    wake->notify();
    if (last) co_return;
  }
}

// Writes are never awaited by the loop, so a relay that stops reading cannot
// stop it from noticing commands, deadlines or the relay's own frames.
asio::awaitable<void> write_frames(std::shared_ptr<WsStream> stream, std::shared_ptr<Pipe> pipe,
                                   std::shared_ptr<Wake> wake) {
  for (;;) {
    if (pipe->stopped) co_return;
    if (pipe->outbox.empty()) {
      if (pipe->closing) break;
      co_await pipe->writer_wake.wait_until(Clock::time_point::max());
      continue;
    }
    const std::string envelope = std::move(pipe->outbox.front());
    pipe->outbox.pop_front();
    pipe->outbox_bytes -= envelope.size();
    pipe->write_started = Clock::now();
    wake->notify();  // the loop now watches the write deadline
    const bool ok = co_await stream->write_text(envelope);
    wake->notify();
    // A failed write leaves its start in place: the reader normally reports
    // the cause first, and the write deadline ends the connection otherwise.
    if (!ok) co_return;
    pipe->write_started.reset();
  }
  co_await stream->close();
  stream->abort();
  pipe->stop();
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
                                         Pipe& pipe) {
  const SessionTiming& timing = context.timing;
  const RoomIdentity me{context.code, context.did, context.room};
  ConnectionState state;
  // A relay that upgrades but never says "joined" is as dead as a silent one.
  const Clock::time_point joined_by = pipe.last_arrival + timing.dead_after;
  Clock::time_point last_ping = pipe.last_arrival;
  // Silence is believed only when it is still there after the loop has
  // waited a little: a handler that held the strand may have kept the reader
  // from taking frames that arrived meanwhile, and the wait lets it.
  std::optional<Clock::time_point> confirm_silence;
  std::minstd_rand chooser(std::random_device{}());

  for (;;) {
    if (state.joined && Clock::now() - last_ping >= timing.ping_every) {
      last_ping = Clock::now();
      pipe.send(std::string(PingEnvelope));
    }

    Source source;
    for (;;) {
      // Besides the dead-relay deadline, wake when the next ping is due, so a
      // quiet but healthy relay is pinged instead of given up.
      const Clock::time_point dead_at = confirm_silence ? *confirm_silence : pipe.last_arrival + timing.dead_after;
      Clock::time_point deadline = state.joined ? std::min(dead_at, last_ping + timing.ping_every) : joined_by;
      if (pipe.write_started) deadline = std::min(deadline, *pipe.write_started + timing.write_timeout);

      Source ready[4];
      std::size_t count = 0;
      // While the relay is not taking what we send, only a frame that ends
      // the connection is taken.
      if (!pipe.inbox.empty() && (!pipe.outbox_full() || pipe.inbox.front().kind != WsFrame::Kind::Text)) {
        ready[count++] = Source::Frame;
      }
      if (pipe.controls > 0) ready[count++] = Source::Control;
      if (commands.ready()) ready[count++] = Source::Command;
      if (Clock::now() >= deadline) ready[count++] = Source::Timer;
      if (count > 0) {
        source = ready[std::uniform_int_distribution<std::size_t>(0, count - 1)(chooser)];
        break;
      }
      co_await wake.wait_until(deadline);
    }

    switch (source) {
      case Source::Timer: {
        const Clock::time_point now = Clock::now();
        if (pipe.write_started && now - *pipe.write_started >= timing.write_timeout) {
          // The transport-error line: to the user a relay that stopped
          // reading is a broken connection.
          context.log("ws err kind other");
          co_return reconnect();
        }
        if (!state.joined && now >= joined_by) {
          context.log("heartbeat dead");
          co_return reconnect();
        }
        if (state.joined && now - pipe.last_arrival >= timing.dead_after) {
          if (!confirm_silence) {
            confirm_silence = now + timing.dead_after / 32;
          } else if (now >= *confirm_silence) {
            context.log("heartbeat dead");
            co_return reconnect();
          }
          break;
        }
        confirm_silence.reset();
        break;
      }
      case Source::Command:
        co_return left();
      case Source::Control:
        --pipe.controls;
        break;
      case Source::Frame: {
        WsFrame frame = pipe.take_frame();
        switch (frame.kind) {
          case WsFrame::Kind::End:
            co_return reconnect();
          case WsFrame::Kind::Error:
            context.log("ws err kind " + error_kind(frame.error));
            co_return reconnect();
          case WsFrame::Kind::Close:
            context.log("close " + std::to_string(frame.close_code));
            if (auto reason = close_code_reason(frame.close_code)) co_return terminal(std::move(*reason));
            co_return reconnect();
          case WsFrame::Kind::Binary:
            break;
          case WsFrame::Kind::Text: {
            EnvelopeActions actions = handle_envelope(state, frame.text, me, context.log, context.post);
            for (std::string& envelope : actions.sends) pipe.send(std::move(envelope));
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
  // connection abandoned that way is dropped when it completes, which its
  // own limit makes sure of.
  auto attempt = std::make_shared<ConnectAttempt>();
  asio::co_spawn(
      wake->strand(),
      [attempt, wake, url, ca = context.extra_ca_file, limit = context.timing.dead_after]() -> asio::awaitable<void> {
        attempt->result = co_await connect_websocket(url, ca, limit);
        attempt->done = true;
        wake->notify();
      },
      asio::detached);
  // The attempt stops itself at its limit; this later bound also covers a
  // name lookup that cannot be cut short and the attempt's local setup.
  const Clock::time_point give_up = Clock::now() + 2 * context.timing.dead_after;
  while (!attempt->done) {
    if (commands.ready()) co_return left();
    if (Clock::now() >= give_up) break;
    co_await wake->wait_until(give_up);
  }
  if (!attempt->done || !attempt->result.stream) {
    context.log("connect failed kind " + (attempt->done ? error_kind(attempt->result.error) : std::string("other")));
    co_return reconnect();
  }
  std::shared_ptr<WsStream> stream = std::move(attempt->result.stream);
  context.log("socket open");

  auto pipe = std::make_shared<Pipe>(wake->strand());
  pipe->last_arrival = Clock::now();
  stream->set_on_control([weak = std::weak_ptr<Pipe>(pipe), wake] {
    if (auto alive = weak.lock()) {
      alive->last_arrival = Clock::now();
      ++alive->controls;
      wake->notify();
    }
  });
  asio::co_spawn(wake->strand(), read_frames(stream, pipe, wake), asio::detached);
  asio::co_spawn(wake->strand(), write_frames(stream, pipe, wake), asio::detached);

  ConnectionOutcome outcome = co_await serve(context, commands, *wake, *pipe);
  if (outcome.kind == ConnectionOutcome::Kind::Reconnect) {
    pipe->stop();
    stream->abort();
  } else {
    // The writer sends what is queued and the close frame on its own; the
    // session need not wait. A relay that takes none of it is cut off when
    // the write deadline and the close handshake's own limit have passed.
    pipe->closing = true;
    pipe->writer_wake.notify();
    auto guard = std::make_shared<asio::steady_timer>(wake->strand());
    guard->expires_after(context.timing.write_timeout + CloseWait);
    guard->async_wait([guard, stream, pipe](const boost::system::error_code&) {
      pipe->stop();
      stream->abort();
    });
  }
  co_return outcome;
}

}  // namespace nimbra::session
