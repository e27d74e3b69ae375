// Who would receive our keys: the focused window's process, its user, and
// whether the focused accessible object is a password field.
#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <optional>
#include <sys/types.h>

#include "paste/platform.h"

namespace nimbra::paste::x11 {

// The process of the client that created the focused window; nothing when
// the focus is PointerRoot, None or the root window, or no process is known.
std::optional<ProcessId> focused_window_process(Display* display);

// The effective user of a process from /proc; nothing when unreadable.
std::optional<uid_t> process_uid(ProcessId pid);

// On X "elevated" means running as root: keys from an ordinary user into a
// root-owned program are what must not happen.
Elevation elevation_of_uid(std::optional<uid_t> uid);

// Asks the accessibility bus for the focused object and whether it is a
// password field. Prefers the application of `pid` when given. False when
// the bus, the application or the object cannot be reached within `budget`.
bool focused_is_password_text(std::optional<ProcessId> pid, std::chrono::milliseconds budget);

}  // namespace nimbra::paste::x11
