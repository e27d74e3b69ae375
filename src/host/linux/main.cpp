// nimbra-host for Linux desktops: the portable shell on a GTK desktop, the
// X11 paste engine and the relay session runtime.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "host/host_deps.h"
#include "host/linux/x11_threads.h"
#include "tray/linux/gtk_desktop.h"

int main(int argc, char** argv) {
  // The paste worker and GTK both talk to the X server from their own
  // threads; Xlib must know before its first call.
  if (!nimbra::host::init_x11_threads()) {
    std::fputs("X threads unavailable\n", stderr);
    return 1;
  }
  if (!gtk_init_check(&argc, &argv)) {
    std::fputs("no display\n", stderr);
    return 1;
  }

  auto desktop = std::make_unique<nimbra::shell::gtk::GtkDesktop>();

  nimbra::shell::HostDeps deps = nimbra::host::host_deps();
  // X11 keys reach only XWayland windows there: copy, never claim a paste.
  deps.copy_only_session = [](const nimbra::shell::EnvLookup& env) { return nimbra::shell::wayland_session(env); };

  const int status = nimbra::shell::run_host(*desktop, std::move(deps));

  // Dropping the desktop takes the icon off the panel; then leave at once,
  // without waiting for the session runtime or the detached threads.
  desktop.reset();
  std::fflush(nullptr);
  std::_Exit(status);
}
