// nimbra-host for Linux desktops: the portable shell on a GTK desktop, the
// X11 paste engine and the relay session runtime.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "host/linux/x11_threads.h"
#include "main/relay_session.h"
#include "main/run_host.h"
#include "paste/worker.h"
#include "session/session.h"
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

  nimbra::shell::HostDeps deps;
  // Sessions run until process exit; the runtime is never torn down.
  deps.start_runtime = [] {
    auto* runtime = new nimbra::session::Runtime();
    return nimbra::shell::relay_session_spawner(*runtime);
  };
  // X11 keys reach only XWayland windows there: copy, never claim a paste.
  deps.copy_only_session = [](const nimbra::shell::EnvLookup& env) { return nimbra::shell::wayland_session(env); };
  deps.start_paste_worker = [](nimbra::base::Receiver<nimbra::paste::PasteJob> jobs,
                               nimbra::paste::PostReport post) {
    nimbra::paste::start_paste_worker(std::move(jobs), std::move(post), nimbra::paste::make_platform());
  };

  const int status = nimbra::shell::run_host(*desktop, std::move(deps));

  // Dropping the desktop takes the icon off the panel; then leave at once,
  // without waiting for the session runtime or the detached threads.
  desktop.reset();
  std::fflush(nullptr);
  std::_Exit(status);
}
