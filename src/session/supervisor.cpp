/*
 * Runs each session as a coroutine on its own strand of a shared io_context. spawn_session builds
 * the SessionContext and CommandQueue; run_session calls run_connection repeatedly, pausing with
 * doubling backoff between attempts, until a connection is left or ends for good. CommandQueue is
 * shared by the caller's CommandSender and the session task under a mutex: a push or a dropped
 * sender calls the wake set by run_session, which posts Wake::notify onto the strand so a pending
 * timer wait returns early. Wake's flag keeps a notify that comes before the wait from being lost.
 * After the loop, end() makes further sends fail.
 */
#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/identifiers.h"
#include "main/log.h"
#include "session/connection.h"
#include "session/handler.h"

namespace nimbra::session {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// ---- Wake and CommandQueue ----

Wake::Wake(asio::any_io_executor strand) : strand_(strand), timer_(strand) {}

// Runs on the strand, so the flag needs no lock; if nothing is waiting the cancel does nothing and
// the flag makes the next wait_until return at once.
void Wake::notify() {
  notified_ = true;
  timer_.cancel();
}

asio::awaitable<void> Wake::wait_until(Clock::time_point deadline) {
  if (!notified_) {
    timer_.expires_at(deadline);
    // Expiry and cancellation are treated alike; callers recheck the clock and the queue.
    auto [ec] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
  // Cleared either way, so one notify releases one wait.
  notified_ = false;
}

bool CommandQueue::push(SessionCommand command) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    // After end() or once the sender is gone, commands are refused.
    if (ended_ || sender_gone_) return false;
    items_.push_back(command);
    // The wake is copied under the lock and called after releasing it.
    wake = wake_;
  }
  if (wake) wake();
  return true;
}

void CommandQueue::close_sender() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    sender_gone_ = true;
    wake = wake_;
  }
  if (wake) wake();
}

void CommandQueue::set_wake(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

bool CommandQueue::ready() {
  std::lock_guard lock(mutex_);
  // Items are never taken out here, so a single queued command keeps this true; the reconnect
  // pause treats it like a dropped sender.
  return !items_.empty() || sender_gone_;
}

void CommandQueue::end() {
  std::lock_guard lock(mutex_);
  ended_ = true;
  // Dropping wake_ releases the closure and its weak reference.
  wake_ = nullptr;
}

// ---- CommandSender ----

CommandSender::CommandSender(std::uint64_t session, std::shared_ptr<CommandQueue> queue)
    : session_(session), queue_(std::move(queue)) {}

CommandSender::CommandSender(CommandSender&& other) noexcept
    : session_(other.session_), queue_(std::move(other.queue_)) {}

CommandSender& CommandSender::operator=(CommandSender&& other) noexcept {
  if (this != &other) {
    // Resetting first closes the old queue, so overwriting a handle ends the session it held.
    reset();
    session_ = other.session_;
    queue_ = std::move(other.queue_);
  }
  return *this;
}

// A moved-from sender has no queue, so its destruction signals nothing.
CommandSender::~CommandSender() { reset(); }

bool CommandSender::send(SessionCommand command) const { return queue_ && queue_->push(command); }

void CommandSender::reset() {
  if (queue_) queue_->close_sender();
  queue_.reset();
}

// ---- Runtime ----

struct Runtime::Impl {
  asio::io_context io;
  // The guard keeps run() from returning while no work is queued, so the workers live until
  // stop().
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::thread> workers;
};

Runtime::Runtime(unsigned threads) : impl_(std::make_unique<Impl>()) {
  // hardware_concurrency may report 0, hence the floor of one thread.
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < threads; ++i) impl_->workers.emplace_back([io = &impl_->io] { io->run(); });
}

Runtime::~Runtime() {
  // Work still queued is abandoned, not run to completion.
  impl_->io.stop();
  for (std::thread& worker : impl_->workers) worker.join();
}

// ---- SessionTiming ----

SessionTiming SessionTiming::scaled(double factor) const {
  const auto scale = [factor](Duration d) {
    // Scales the tick count in floating point; example: a 20 s ping_every scaled by 0.01 becomes
    // 200 ms.
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double, Duration::period>(d.count() * factor));
  };
  return {scale(ping_every), scale(dead_after), scale(first_backoff), scale(max_backoff), scale(reconnect_pause),
          scale(write_timeout)};
}

// ---- the supervisor ----

asio::awaitable<void> run_session(SessionContext context, std::shared_ptr<CommandQueue> commands) {
  const auto strand = co_await asio::this_coro::executor;
  auto wake = std::make_shared<Wake>(strand);
  // Weak, so a sender that outlives the runtime finds nothing to post to.
  commands->set_wake([weak = std::weak_ptr<Wake>(wake)] {
    if (auto alive = weak.lock()) asio::post(alive->strand(), [alive] { alive->notify(); });
  });

  // Derived once and kept for every reconnection of this session.
  context.room = core::derive_room_id(context.code);
  context.log("session start");
  Duration backoff = context.timing.first_backoff;
  std::uint32_t attempt = 0;
  for (;;) {
    ConnectionOutcome outcome = co_await run_connection(context, *commands, wake);
    if (outcome.kind == ConnectionOutcome::Kind::Reconnect) {
      ++attempt;
      const Duration wait = backoff;
      // With the defaults the waits run 500 ms, 1 s, 2 s, 4 s, 8 s, then 10 s each time, each plus
      // reconnect_pause.
      backoff = std::min(backoff * 2, context.timing.max_backoff);
      context.post(status_event(std::string(StatusReconnecting)));
      context.log("reconnect attempt " + std::to_string(attempt));
      // Leave is honoured during the pause too, so a session told to go
      // stops reporting "reconnecting…" at once.
      const Clock::time_point resume = Clock::now() + wait + context.timing.reconnect_pause;
      bool leave = false;
      // The loop rechecks because a wake can come from a notify left over from earlier.
      while (Clock::now() < resume) {
        if ((leave = commands->ready())) break;
        co_await wake->wait_until(resume);
      }
      if (!leave) continue;
      // A Leave during the pause ends like a left connection: logged, with no SessionEnded event.
      outcome.kind = ConnectionOutcome::Kind::Left;
    }
    if (outcome.kind == ConnectionOutcome::Kind::Left) {
      context.log("session leave");
    } else {
      SessionEvent event;
      event.kind = SessionEvent::Kind::SessionEnded;
      event.text = outcome.reason;
      context.post(std::move(event));
      context.log("terminal " + outcome.reason);
    }
    break;
  }
  // From here on CommandSender::send returns false.
  commands->end();
}

CommandSender spawn_session(Runtime& runtime, std::string code, std::string did, std::string label,
                            std::string relay_url, base::Sender<SessionEvent> events, SessionOptions options) {
  // Ids start at 1, so the default 0 of SessionEvent and CommandSender never names a spawned
  // session.
  static std::atomic<std::uint64_t> next_session{1};
  const std::uint64_t id = next_session.fetch_add(1);
  auto commands = std::make_shared<CommandQueue>();

  SessionContext context;
  context.code = std::move(code);
  context.did = std::move(did);
  context.label = std::move(label);
  context.relay_url = std::move(relay_url);
  context.timing = options.timing;
  context.extra_ca_file = std::move(options.extra_ca_file);
  // An empty log sink falls back to the host log.
  context.log = options.log ? std::move(options.log) : LogSink([](std::string_view line) { shell::write_log(line); });
  context.post = [events = std::move(events), id](SessionEvent event) {
    event.session = id;
    events.send(std::move(event));
  };

  // The strand makes this session's handlers run one at a time on a runtime with many threads.
  asio::co_spawn(asio::make_strand(runtime.impl().io), run_session(std::move(context), commands), asio::detached);
  return CommandSender(id, std::move(commands));
}

CommandSender spawn_session(Runtime& runtime, std::string code, std::string did, std::string label,
                            std::string relay_url, base::Sender<SessionEvent> events) {
  return spawn_session(runtime, std::move(code), std::move(did), std::move(label), std::move(relay_url),
                       std::move(events), SessionOptions{});
}

}  // namespace nimbra::session
