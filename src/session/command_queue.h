// The session's end of its command channel, and the wake-up that lets one
// coroutine wait on frames, commands and a deadline at once. Internal to the
// session; needs Asio.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "session/session.h"

namespace nimbra::session {

// Strand-bound: notify() and wait_until() must run on the session's strand,
// which is what makes a notify between "nothing ready" and the wait
// impossible to lose.
class Wake {
 public:
  explicit Wake(boost::asio::any_io_executor strand);
  void notify();
  // Returns at `deadline` or at the first notify since the last return.
  boost::asio::awaitable<void> wait_until(std::chrono::steady_clock::time_point deadline);
  const boost::asio::any_io_executor& strand() const { return strand_; }

 private:
  boost::asio::any_io_executor strand_;
  boost::asio::steady_timer timer_;
  bool notified_ = false;
};

struct CommandQueue {
  // Event-loop side, any thread.
  bool push(SessionCommand command);
  void close_sender();

  // Session side.
  void set_wake(std::function<void()> wake);
  // A command is waiting, or every sender is gone: both mean "leave".
  bool ready();
  void end();  // later sends fail

 private:
  std::mutex mutex_;
  std::deque<SessionCommand> items_;
  bool sender_gone_ = false;
  bool ended_ = false;
  std::function<void()> wake_;
};

}  // namespace nimbra::session
