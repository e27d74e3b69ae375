// The host's presence in its room for one pairing code: the public face of
// the relay session. Nothing here names Asio, so the shell stays free of it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/channel.h"

namespace nimbra::session {

// What a session tells the event loop. `session` is the id of the session
// that sent it, so the shell can ignore stragglers from a session it has
// already stopped or replaced.
struct SessionEvent {
  enum class Kind { Status, TextReceived, SessionEnded };
  Kind kind = Kind::Status;
  std::string text;   // status text, text to paste, or end reason
  std::string label;  // TextReceived: label of the sending peer, else empty
  std::uint64_t session = 0;
};

struct SessionCommand {
  enum class Kind { Leave };
  Kind kind = Kind::Leave;
};

struct CommandQueue;  // defined by the session; wakes its task on every send

// The event loop's one handle on a session. Dropping it (or reset()) has the
// same effect as sending Leave. Sending to an ended session fails silently.
class CommandSender {
 public:
  CommandSender() = default;
  CommandSender(std::uint64_t session, std::shared_ptr<CommandQueue> queue);
  CommandSender(CommandSender&&) noexcept;
  CommandSender& operator=(CommandSender&&) noexcept;
  ~CommandSender();

  bool send(SessionCommand command) const;
  void reset();
  std::uint64_t session() const { return session_; }
  explicit operator bool() const { return queue_ != nullptr; }

 private:
  std::uint64_t session_ = 0;
  std::shared_ptr<CommandQueue> queue_;
};

// The multi-threaded asynchronous runtime sessions run on: one worker per
// logical processor, I/O and timers. Lives until process exit.
class Runtime {
 public:
  explicit Runtime(unsigned threads = 0);  // 0: one per logical processor
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Starts run_session as a task and returns at once; never fails.
CommandSender spawn_session(Runtime& runtime, std::string code, std::string did, std::string label,
                            std::string relay_url, base::Sender<SessionEvent> events);

}  // namespace nimbra::session
