// Waits until nimbra-host's windows are there (or gone), so that a test can
// tell the installed program really started on the desktop:
//   wait_for_window present|absent SECONDS
// Exit 0 when the state was reached, 1 when the time ran out, 2 on bad use.
#include <windows.h>

#include <cwchar>
#include <cstdlib>

#include "tray/win32/win32_desktop.h"

namespace {

// How many of the host's two windows exist: the icon's hidden window and
// the message-only loop window, which FindWindow alone does not see.
int host_windows() {
  using nimbra::shell::win32::LoopWindowClass;
  using nimbra::shell::win32::TrayWindowClass;
  return (FindWindowW(TrayWindowClass, nullptr) != nullptr) +
         (FindWindowExW(HWND_MESSAGE, nullptr, LoopWindowClass, nullptr) != nullptr);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 2;
  int wanted;
  if (std::wcscmp(argv[1], L"present") == 0) {
    wanted = 2;
  } else if (std::wcscmp(argv[1], L"absent") == 0) {
    wanted = 0;
  } else {
    return 2;
  }
  const unsigned long long limit_ms = std::wcstoull(argv[2], nullptr, 10) * 1000;
  const unsigned long long start = GetTickCount64();
  for (;;) {
    if (host_windows() == wanted) return 0;
    if (GetTickCount64() - start >= limit_ms) return 1;
    Sleep(100);
  }
}
