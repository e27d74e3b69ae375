// nimbra-host for Windows: the portable shell on the Win32 desktop, the
// Win32 paste engine and the relay session runtime over WinHTTP.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "main/relay_session.h"
#include "main/run_host.h"
#include "paste/worker.h"
#include "session/session.h"
#include "tray/win32/win32_desktop.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  auto desktop = std::make_unique<nimbra::shell::win32::Win32Desktop>();

  nimbra::shell::HostDeps deps;
  // Sessions run until process exit; the runtime is never torn down.
  deps.start_runtime = [] {
    auto* runtime = new nimbra::session::Runtime();
    return nimbra::shell::relay_session_spawner(*runtime);
  };
  deps.start_paste_worker = [](nimbra::base::Receiver<nimbra::paste::PasteJob> jobs,
                               nimbra::paste::PostReport post) {
    nimbra::paste::start_paste_worker(std::move(jobs), std::move(post), nimbra::paste::make_platform());
  };

  const int status = nimbra::shell::run_host(*desktop, std::move(deps));

  // Dropping the desktop takes the icon out of the notification area; then
  // leave at once, without waiting for the session runtime or the detached
  // threads.
  desktop.reset();
  std::fflush(nullptr);
  ExitProcess(static_cast<UINT>(status));
}
