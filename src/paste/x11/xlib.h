// Small Xlib helpers shared by the X11 backend. Only x11/ includes this.
#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <functional>

namespace nimbra::paste::x11 {

using Clock = std::chrono::steady_clock;

// Calls XInitThreads once and installs an error handler that swallows
// errors on our own connections (a requestor window that vanished mid
// transfer must not end the process) and passes the rest to whoever
// handled them before, such as GTK.
void init_xlib();

// Marks a connection as ours for the error handler; forget it before closing.
void adopt_display(Display* display);
void forget_display(Display* display);

// Waits for the first queued or arriving event that `match` accepts;
// other events stay queued. False at the deadline.
bool wait_for_event(Display* display, const std::function<bool(const XEvent&)>& match, Clock::time_point deadline,
                    XEvent* out);

}  // namespace nimbra::paste::x11
