// An EDIT control in a window of its own process, the target of the Win32
// paste tests.
//   paste_edit_fixture single|multi|password
// Prints "window <hwnd> pid <pid>" once shown, then answers stdin lines:
//   "focus" -> takes the foreground and the focus, "active 0|1";
//   "dump" -> "text <hex of the UTF-8 content>";
//   "hold" -> opens the clipboard and keeps it, "holding 0|1";
//   "release" -> closes it again, "released"; "quit".
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "lib/win32/wide.h"

namespace {

constexpr UINT CommandMessage = WM_APP + 1;
HWND window = nullptr;
HWND edit = nullptr;

void reply(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void handle(const std::string& command) {
  if (command == "focus") {
    SetForegroundWindow(window);
    SetFocus(edit);
    reply(std::string("active ") + (GetForegroundWindow() == window && GetFocus() == edit ? "1" : "0"));
  } else if (command == "dump") {
    const int length = GetWindowTextLengthW(edit);
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    text.resize(static_cast<std::size_t>(GetWindowTextW(edit, text.data(), length + 1)));
    std::string hex;
    char byte[3];
    for (unsigned char c : nimbra::core::win32::from_wide_lenient(text)) {
      std::snprintf(byte, sizeof byte, "%02x", c);
      hex += byte;
    }
    reply("text " + hex);
  } else if (command == "hold") {
    // Owned by our window: another program's OpenClipboard fails meanwhile.
    reply(std::string("holding ") + (OpenClipboard(window) ? "1" : "0"));
  } else if (command == "release") {
    CloseClipboard();
    reply("released");
  } else if (command == "quit") {
    PostQuitMessage(0);
  }
}

LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case CommandMessage:
      handle(*reinterpret_cast<const std::string*>(lparam));
      return 0;
    case WM_SETFOCUS:
      // As any editor's frame does: activated again (after a tray menu, say),
      // it hands the keyboard focus on to its edit field.
      if (edit) SetFocus(edit);
      return 0;
    case WM_SIZE:
      if (edit) MoveWindow(edit, 0, 0, LOWORD(lparam), HIWORD(lparam), TRUE);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(hwnd, message, wparam, lparam);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "single";
  DWORD style = WS_CHILD | WS_VISIBLE | WS_BORDER | ES_AUTOHSCROLL;
  if (mode == "multi") style |= ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN;
  if (mode == "password") style |= ES_PASSWORD;

  WNDCLASSW window_class{};
  window_class.lpfnWndProc = window_proc;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = L"NimbraPasteFixture";
  RegisterClassW(&window_class);
  window = CreateWindowExW(0, window_class.lpszClassName, L"paste fixture", WS_OVERLAPPEDWINDOW, 20, 20, 500, 300,
                           nullptr, nullptr, window_class.hInstance, nullptr);
  edit = CreateWindowExW(0, L"EDIT", L"", style, 0, 0, 480, 260, window, nullptr, window_class.hInstance, nullptr);
  if (!window || !edit) return 2;
  ShowWindow(window, SW_SHOW);
  UpdateWindow(window);
  SetFocus(edit);
  reply("window " + std::to_string(reinterpret_cast<std::uintptr_t>(window)) + " pid " +
        std::to_string(GetCurrentProcessId()));

  // Commands run on the window's thread: focus and text belong to it.
  std::thread([] {
    std::string line;
    char c;
    DWORD got = 0;
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    while (ReadFile(in, &c, 1, &got, nullptr) && got == 1) {
      if (c == '\r') continue;
      if (c != '\n') {
        line += c;
        continue;
      }
      SendMessageW(window, CommandMessage, 0, reinterpret_cast<LPARAM>(&line));
      line.clear();
    }
    // The test went away: so do we.
    PostMessageW(window, WM_CLOSE, 0, 0);
  }).detach();

  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return 0;
}
