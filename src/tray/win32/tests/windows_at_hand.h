// Win32 calls another program uses to reach the desktop's windows: find
// them, press keys in them, read their text, open the tray menu. Shared by
// the desktop tests' driver and the host's acceptance driver; no test
// framework here, so a plain program can use it too.
#pragma once

#include <windows.h>

#include <chrono>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tray/win32/win32_desktop.h"

namespace nimbra::shell::win32::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Polls `ready` every 20 ms until it holds or `limit` has passed.
inline bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!ready()) {
    if (Clock::now() >= deadline) return false;
    Sleep(20);
  }
  return true;
}

inline HWND visible_menu() {
  HWND menu = FindWindowW(L"#32768", nullptr);
  return menu && IsWindowVisible(menu) ? menu : nullptr;
}

// A key pressed in another program's window, as the keyboard would deliver it.
inline void key_to(HWND window, UINT key) {
  PostMessageW(window, WM_KEYDOWN, key, 1);
  PostMessageW(window, WM_KEYUP, key, 1u | (1u << 30) | (1u << 31));
}

// Types `text` into whatever has the keyboard focus, character by character.
inline void type_text(std::wstring_view text) {
  std::vector<INPUT> inputs;
  for (wchar_t unit : text) {
    INPUT down{};
    down.type = INPUT_KEYBOARD;
    down.ki.wScan = unit;
    down.ki.dwFlags = KEYEVENTF_UNICODE;
    INPUT up = down;
    up.ki.dwFlags |= KEYEVENTF_KEYUP;
    inputs.push_back(down);
    inputs.push_back(up);
  }
  SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
}

inline std::wstring window_text(HWND window) {
  wchar_t text[512] = {};
  DWORD_PTR result = 0;
  SendMessageTimeoutW(window, WM_GETTEXT, std::size(text), reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, 2000,
                      &result);
  return text;
}

// Wine's notification area when no X tray runs: its own small window.
inline HWND wine_tray_window() { return FindWindowW(L"__winex11_standalone_tray", nullptr); }

// The text of every tooltip window on the desktop, one string each.
inline std::vector<std::wstring> tooltip_texts() {
  std::vector<std::wstring> out;
  for (HWND tip = nullptr; (tip = FindWindowExW(nullptr, tip, L"tooltips_class32", nullptr));) {
    wchar_t text[512] = {};
    DWORD_PTR result = 0;
    if (SendMessageTimeoutW(tip, WM_GETTEXT, std::size(text), reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, 2000,
                            &result))
      out.emplace_back(text);
  }
  return out;
}

// Hovers over the first icon of Wine's tray until a tooltip's text
// satisfies `wanted`, and gives that text; nothing when none did within
// `limit`. A tooltip takes its text when it shows, so the pointer leaves
// and comes back between tries.
inline std::optional<std::wstring> hover_tooltip(const std::function<bool(const std::wstring&)>& wanted,
                                                 std::chrono::milliseconds limit) {
  std::optional<std::wstring> seen;
  wait_until(
      [&] {
        HWND tray = wine_tray_window();
        if (!tray) return false;
        POINT origin{0, 0};
        ClientToScreen(tray, &origin);
        SetCursorPos(origin.x + 400, origin.y + 400);
        Sleep(50);
        SetCursorPos(origin.x + 8, origin.y + 8);
        Sleep(50);
        SetCursorPos(origin.x + 9, origin.y + 9);
        for (int i = 0; i < 10; ++i) {
          Sleep(100);
          for (const std::wstring& text : tooltip_texts())
            if (wanted(text)) {
              seen = text;
              return true;
            }
        }
        return false;
      },
      limit);
  return seen;
}

inline bool tooltip_shows(const std::wstring& expected, std::chrono::milliseconds limit = 10s) {
  return hover_tooltip([&](const std::wstring& text) { return text == expected; }, limit).has_value();
}

// Sends the icon's callback as the notification area does with
// NOTIFYICON_VERSION_4: `event` in the low word, the anchor in wParam.
inline void tray_event(HWND tray, UINT event) {
  PostMessageW(tray, TrayCallbackMessage, MAKEWPARAM(200, 200), MAKELPARAM(event, TrayIconId));
}

// Opens the tray menu, moves `downs` items down (the first press selects
// the top item; separators are skipped, disabled items are not), then
// presses each of `then`. False when no menu opened within `limit`.
inline bool choose_in_menu(HWND tray, int downs, const std::vector<UINT>& then,
                           std::chrono::milliseconds limit = 5s) {
  tray_event(tray, WM_CONTEXTMENU);
  HWND menu = nullptr;
  if (!wait_until([&] { return (menu = visible_menu()) != nullptr; }, limit)) return false;
  for (int i = 0; i < downs; ++i) key_to(menu, VK_DOWN);
  for (UINT key : then) key_to(menu, key);
  return true;
}

// The dialog titled `title` (class #32770) once it is visible, or null.
inline HWND visible_dialog(const std::wstring& title, std::chrono::milliseconds limit) {
  HWND found = nullptr;
  wait_until([&] { return (found = FindWindowW(L"#32770", title.c_str())) && IsWindowVisible(found); }, limit);
  return found && IsWindowVisible(found) ? found : nullptr;
}

}  // namespace nimbra::shell::win32::testing
