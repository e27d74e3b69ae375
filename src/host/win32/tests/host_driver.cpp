// Drives a running nimbra-host.exe from another process of the same Wine
// prefix, as a user with mouse and keyboard would: the acceptance test's
// hands on the Windows desktop. One action per run; each waits with a
// deadline and says what it did, or on stderr what did not happen.
//   host_driver tray                      waits for the host's tray window
//   host_driver choose N [KEY...]         opens the tray menu, N times Down,
//                                         then the keys (default: return);
//                                         KEY: down, right, return, escape;
//                                         says which window is in front then
//   host_driver pair CODE                 "Pair with a code…", types CODE
//                                         into the dialog and confirms it
//   host_driver tooltip                   hovers over the icon in Wine's
//                                         tray; prints the host's tooltip
// Exit status: 0 done, 1 something did not happen in time, 2 usage.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "lib/win32/wide.h"
#include "tray/win32/tests/windows_at_hand.h"
#include "tray/win32/win32_desktop.h"

namespace {

using namespace nimbra::shell::win32;
using namespace nimbra::shell::win32::testing;

// The menu's place of "Pair with a code…": status, code, (separator), pair.
constexpr int PairItem = 3;
constexpr wchar_t CodeDialogTitle[] = L"Nimbra Host";

int fail(const std::string& what) {
  std::fprintf(stderr, "host_driver: %s\n", what.c_str());
  return 1;
}

HWND find_tray(std::chrono::milliseconds limit) {
  HWND tray = nullptr;
  wait_until([&] { return (tray = FindWindowW(TrayWindowClass, nullptr)) != nullptr; }, limit);
  return tray;
}

// Chooses through the menu and waits until it has closed again, so the next
// action finds the desktop settled.
bool choose(HWND tray, int downs, const std::vector<UINT>& keys, std::string& error) {
  if (!choose_in_menu(tray, downs, keys)) {
    error = "the tray menu did not open within 5 s";
    return false;
  }
  if (!wait_until([] { return visible_menu() == nullptr; }, 5s)) {
    error = "the tray menu was still open 5 s after the keys";
    return false;
  }
  return true;
}

HWND focused_in(HWND window) {
  GUITHREADINFO info{};
  info.cbSize = sizeof info;
  return GetGUIThreadInfo(GetWindowThreadProcessId(window, nullptr), &info) ? info.hwndFocus : nullptr;
}

int pair(HWND tray, const std::wstring& code) {
  std::string error;
  if (!choose(tray, PairItem, {VK_RETURN}, error)) return fail(error);
  HWND dialog = visible_dialog(CodeDialogTitle, 10s);
  if (!dialog) return fail("no dialog titled \"Nimbra Host\" within 10 s of choosing \"Pair with a code...\"");
  HWND edit = GetDlgItem(dialog, InputEditId);
  if (!edit) return fail("the code dialog has no edit field");
  // A key pressed just as a dialog appears can be lost: give the field the
  // focus first and wait until it has it.
  SetForegroundWindow(dialog);
  PostMessageW(dialog, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(edit), TRUE);
  if (!wait_until([&] { return focused_in(dialog) == edit && GetForegroundWindow() == dialog; }, 5s))
    return fail("the code dialog's field did not take the focus within 5 s");
  type_text(code);
  if (!wait_until([&] { return window_text(edit) == code; }, 5s))
    return fail("the code dialog's field holds \"" +
                nimbra::core::win32::from_wide_lenient(window_text(edit)) + "\" 5 s after typing");
  PostMessageW(GetDlgItem(dialog, IDOK), BM_CLICK, 0, 0);
  if (!wait_until([&] { return !IsWindow(dialog); }, 5s)) return fail("the code dialog stayed open after OK");
  std::puts("entered");
  return 0;
}

std::optional<UINT> key_named(const std::wstring& name) {
  if (name == L"down") return VK_DOWN;
  if (name == L"right") return VK_RIGHT;
  if (name == L"return") return VK_RETURN;
  if (name == L"escape") return VK_ESCAPE;
  return std::nullopt;
}

int usage() {
  std::fputs("usage: host_driver tray | choose N [down|right|return|escape]... | pair CODE | tooltip\n", stderr);
  return 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // Output goes to a pipe the test reads line by line.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc < 2) return usage();
  const std::wstring action = argv[1];
  HWND tray = find_tray(action == L"tray" ? 20s : 5s);
  if (!tray) return fail("no window of class NimbraDesktopTray: is nimbra-host.exe running?");
  if (action == L"tray" && argc == 2) {
    std::printf("tray %llu\n", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(tray)));
    return 0;
  }
  if (action == L"pair" && argc == 3) return pair(tray, argv[2]);
  if (action == L"tooltip" && argc == 2) {
    const auto text = hover_tooltip([](const std::wstring& t) { return t.starts_with(L"Nimbra"); }, 8s);
    if (!text) return fail("no tooltip of the host showed within 8 s over Wine's tray");
    std::printf("tooltip %s\n", nimbra::core::win32::from_wide_lenient(*text).c_str());
    return 0;
  }
  if (action == L"choose" && argc >= 3) {
    const int downs = _wtoi(argv[2]);
    if (downs < 0 || downs > 20) return usage();
    std::vector<UINT> keys;
    for (int i = 3; i < argc; ++i) {
      const auto key = key_named(argv[i]);
      if (!key) return usage();
      keys.push_back(*key);
    }
    if (keys.empty()) keys.push_back(VK_RETURN);
    std::string error;
    if (!choose(tray, downs, keys, error)) return fail(error);
    // Where the user's input goes now: a paste that follows lands there.
    std::printf("chose, foreground %llu\n",
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(GetForegroundWindow())));
    return 0;
  }
  return usage();
}
