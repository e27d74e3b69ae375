/*
 * Keeps a mutex-guarded list of the X connections this code owns, so that one process-wide Xlib
 * error handler can ignore errors on those connections and pass every other error to the handler
 * that was installed before it. init_xlib sets that handler up once, and it should run before
 * connections are adopted. adopt_display and forget_display keep the list. wait_for_event takes
 * matching events from a connection's queue and sleeps on its socket between checks until a
 * deadline.
 */
#include "paste/x11/xlib.h"

#include <poll.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace nimbra::paste::x11 {

namespace {
std::mutex displays_mutex;
std::vector<Display*> our_displays;
XErrorHandler previous_handler = nullptr;

// Returning 0 for an adopted display drops the error; for any other display the error goes to the
// handler saved by init_xlib, or is dropped when there was none.
int on_x_error(Display* display, XErrorEvent* error) {
  {
    std::lock_guard lock(displays_mutex);
    if (std::find(our_displays.begin(), our_displays.end(), display) != our_displays.end()) return 0;
  }
  return previous_handler ? previous_handler(display, error) : 0;
}

struct MatchArg {
  const std::function<bool(const XEvent&)>* match;
};

// Fits the caller's std::function to Xlib's C predicate signature: the XPointer carries a MatchArg
// that points at it.
Bool predicate(Display*, XEvent* event, XPointer arg) {
  return (*reinterpret_cast<MatchArg*>(arg)->match)(*event) ? True : False;
}
}  // namespace

void init_xlib() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    previous_handler = XSetErrorHandler(on_x_error);
  });
}

void adopt_display(Display* display) {
  std::lock_guard lock(displays_mutex);
  our_displays.push_back(display);
}

void forget_display(Display* display) {
  std::lock_guard lock(displays_mutex);
  std::erase(our_displays, display);
}

bool wait_for_event(Display* display, const std::function<bool(const XEvent&)>& match, Clock::time_point deadline,
                    XEvent* out) {
  MatchArg arg{&match};
  for (;;) {
    if (XCheckIfEvent(display, out, predicate, reinterpret_cast<XPointer>(&arg))) return true;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    // The +1 keeps truncation from waking too early: 0.4 ms left truncates to 0 and becomes 1 ms.
    // Each poll is capped at 1000 ms, and its result is not read because the loop checks the queue
    // again anyway.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    pollfd fd{ConnectionNumber(display), POLLIN, 0};
    poll(&fd, 1, static_cast<int>(std::min<long long>(left, 1000)));
  }
}

}  // namespace nimbra::paste::x11
