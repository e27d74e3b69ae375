// nimbra-host for Windows: the portable shell on the Win32 desktop, the
// Win32 paste engine and the relay session runtime over WinHTTP.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "host/host_deps.h"
#include "tray/win32/win32_desktop.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  auto desktop = std::make_unique<nimbra::shell::win32::Win32Desktop>();

  const int status = nimbra::shell::run_host(*desktop, nimbra::host::host_deps());

  // Dropping the desktop takes the icon out of the notification area; then
  // leave at once, without waiting for the session runtime or the detached
  // threads.
  desktop.reset();
  std::fflush(nullptr);
  ExitProcess(static_cast<UINT>(status));
}
