#include "paste/x11/target.h"

#include <X11/Xatom.h>
#include <X11/extensions/XRes.h>

#include <fstream>
#include <sstream>
#include <string>

namespace nimbra::paste::x11 {

namespace {

std::optional<ProcessId> pid_from_xres(Display* display, Window window) {
  int event_base = 0, error_base = 0;
  if (!XResQueryExtension(display, &event_base, &error_base)) return std::nullopt;
  XResClientIdSpec wanted{window, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* values = nullptr;
  if (XResQueryClientIds(display, 1, &wanted, &count, &values) != Success) return std::nullopt;
  std::optional<ProcessId> pid;
  for (long i = 0; i < count && !pid; ++i) {
    const pid_t p = XResGetClientPid(&values[i]);
    if (p > 0) pid = static_cast<ProcessId>(p);
  }
  XResClientIdsDestroy(count, values);
  return pid;
}

// Clients on another machine or behind a proxy have no pid the server
// knows; window managers' _NET_WM_PID on the window or an ancestor is the
// next best answer.
std::optional<ProcessId> pid_from_property(Display* display, Window window) {
  const Atom net_wm_pid = XInternAtom(display, "_NET_WM_PID", False);
  for (int depth = 0; depth < 32 && window != None; ++depth) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, net_wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                           &data) == Success &&
        data) {
      std::optional<ProcessId> pid;
      if (type == XA_CARDINAL && format == 32 && items == 1) pid = static_cast<ProcessId>(*reinterpret_cast<long*>(data));
      XFree(data);
      if (pid && *pid != 0) return pid;
    }
    Window root = None, parent = None;
    Window* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &n)) break;
    if (children) XFree(children);
    if (parent == root) break;
    window = parent;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ProcessId> focused_window_process(Display* display) {
  Window focus = None;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  if (focus == None || focus == PointerRoot || focus == DefaultRootWindow(display)) return std::nullopt;
  if (auto pid = pid_from_xres(display, focus)) return pid;
  return pid_from_property(display, focus);
}

std::optional<uid_t> process_uid(ProcessId pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream fields(line.substr(4));
    long real = -1, effective = -1;
    if (fields >> real >> effective && effective >= 0) return static_cast<uid_t>(effective);
    return std::nullopt;
  }
  return std::nullopt;
}

Elevation elevation_of_uid(std::optional<uid_t> uid) {
  if (!uid) return Elevation::Undetermined;
  return *uid == 0 ? Elevation::Yes : Elevation::No;
}

}  // namespace nimbra::paste::x11
