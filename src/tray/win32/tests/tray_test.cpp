// The notification-area icon and its menu, driven the way Explorer and the
// user drive them: the icon's callback message, keys in the menu window,
// the pointer over the icon for its tooltip, the screen for its picture.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "lib/win32/wide.h"
#include "tray/win32/tests/probe_driver.h"

namespace nimbra::shell::win32::testing {
namespace {

std::string shown_line(std::string_view text, bool enabled, bool checked) {
  return "shown " + hex(text) + (enabled ? " 1" : " 0") + (checked ? " 1" : " 0");
}

TEST(Win32DesktopTray, IconShowsTheImageAndGoesWithTheDesktop) {
  Probe probe;
  probe.start_tray();
  // Scaled to the tray's size the image keeps its dark square and the
  // undimmed orange of the dot and the rings on the left; with red and blue
  // swapped the orange would be a blue.
  TrayPixels seen;
  EXPECT_TRUE(wait_until([&] { seen = tray_pixels(); return seen.accent >= 8 && seen.background >= 30; }, 5s))
      << "orange pixels " << seen.accent << ", dark ones " << seen.background;
  // Destroying the desktop removes the icon while the process still runs.
  probe.send("quit 0 4000");
  probe.expect("run 0");
  probe.expect("post-after-run 0 0");
  probe.expect("destroyed, post 0");
  EXPECT_TRUE(wait_until([&] { return tray_pixels().accent == 0; }, 3s)) << "the icon outlived the desktop";
  EXPECT_EQ(probe.exit_status(), 0u);
}

TEST(Win32DesktopTray, TooltipIsCutTo127UnitsWithoutSplittingAPair) {
  Probe probe;
  probe.start_tray();
  EXPECT_TRUE(tooltip_shows(L"Nimbra \u2014 starting\u2026"));

  const std::string a126(126, 'a'), a125(125, 'a');
  const std::string face = "\xF0\x9F\x98\x80";  // U+1F600: two UTF-16 units
  struct Case {
    std::string tooltip;
    std::wstring shown;
  } cases[] = {
      // The pair would take units 127 and 128: it goes whole.
      {a126 + face + "tail", std::wstring(126, L'a')},
      // The pair ends at unit 127: it stays, the rest goes.
      {a125 + face + "tail", std::wstring(125, L'a') + L"\U0001F600"},
      {"Nimbra \xC2\xB7 linked \xC2\xB7 paste on", L"Nimbra \u00B7 linked \u00B7 paste on"},
  };
  for (const Case& c : cases) {
    probe.send("tooltip " + hex(c.tooltip));
    probe.expect("ok");
    EXPECT_TRUE(tooltip_shows(c.shown)) << "tooltip set from " << c.tooltip.size() << " bytes";
  }
  probe.send("quit 0");
  probe.expect("run 0");
}

// Explorer broadcasts "TaskbarCreated" when it starts afresh, and also when
// only the taskbar changed (its DPI, say) while the icons stay. The icon
// must come out of either case alive: shown, with a tooltip that follows.
TEST(Win32DesktopTray, TaskbarCreatedWithTheIconStillThereKeepsItLive) {
  Probe probe;
  probe.start_tray();
  PostMessageW(probe.tray_window(), RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  probe.send("tooltip " + hex("after the broadcast"));
  probe.expect("ok");
  EXPECT_TRUE(tooltip_shows(L"after the broadcast"));
  EXPECT_GE(tray_pixels().accent, 8);
  probe.send("quit 0");
  probe.expect("run 0");
}

TEST(Win32DesktopTray, MenuDeliversChosenIdsFlipsChecksAndIgnoresDisabledItems) {
  Probe probe;
  probe.start_tray();
  // The shell's menu: status, code, —, Pair, Unpair (off while unpaired),
  // Paste at cursor, Paste method ▸ (Ctrl+V, Type characters), —, Quit.
  probe.choose(3);
  probe.expect("click pair");

  EXPECT_EQ(probe.shown("paste"), shown_line("Paste at cursor", true, false));
  probe.choose(5);
  probe.expect("click paste");
  EXPECT_EQ(probe.shown("paste"), shown_line("Paste at cursor", true, true));
  probe.choose(5);
  probe.expect("click paste");
  EXPECT_EQ(probe.shown("paste"), shown_line("Paste at cursor", true, false));

  // Into the submenu: its first item, then the second.
  probe.choose(6, {VK_RIGHT, VK_DOWN, VK_RETURN});
  probe.expect("click m-unicode");
  EXPECT_EQ(probe.shown("m-unicode"), shown_line("Type characters", true, true));
  // Only the chosen item flips; the shell sets the other one.
  EXPECT_EQ(probe.shown("m-ctrlv"), shown_line("Ctrl+V", true, true));

  // "Unpair" is disabled: Return on it delivers nothing.
  probe.choose(4, {VK_RETURN, VK_ESCAPE});
  EXPECT_TRUE(wait_until([] { return visible_menu() == nullptr; }, 5s));
  probe.send("note after-disabled");
  probe.expect("note after-disabled");

  // A status line has no id: even enabled, choosing it delivers nothing.
  probe.send("enable status 1");
  probe.expect("ok");
  probe.choose(1);
  EXPECT_TRUE(wait_until([] { return visible_menu() == nullptr; }, 5s));
  probe.send("note after-status");
  probe.expect("note after-status");

  // Enabled from the program, it delivers; the first line takes new text.
  probe.send("enable unpair 1");
  probe.expect("ok");
  probe.choose(4);
  probe.expect("click unpair");
  const std::string line = "linked \xC2\xB7 1 channel & more \xC2\xB7 paste off";
  probe.send("text status " + hex(line));
  probe.expect("ok");
  EXPECT_EQ(probe.shown("status"), shown_line(line, true, false));
  probe.send("check m-ctrlv 0");
  probe.expect("ok");
  EXPECT_EQ(probe.shown("m-ctrlv"), shown_line("Ctrl+V", true, false));

  probe.send("quit 0");
  probe.expect("run 0");
}

TEST(Win32DesktopTray, OnlyTheContextMenuEventOpensTheMenu) {
  Probe probe;
  probe.start_tray();
  // Version 4 sends WM_RBUTTONUP before WM_CONTEXTMENU: a menu on both
  // would open twice. Left and double clicks do nothing at all.
  for (UINT event : {UINT(WM_LBUTTONDOWN), UINT(WM_LBUTTONUP), UINT(NIN_SELECT), UINT(WM_LBUTTONDBLCLK),
                     UINT(WM_RBUTTONDOWN), UINT(WM_RBUTTONUP), UINT(WM_MOUSEMOVE)})
    probe.tray_event(event);
  EXPECT_FALSE(wait_until([] { return visible_menu() != nullptr; }, 1500ms)) << "a menu opened";
  if (HWND menu = visible_menu()) key_to(menu, VK_ESCAPE);
  probe.send("note none");
  probe.expect("note none");
  probe.send("quit 0");
  probe.expect("run 0");
}

// A window of another program that has the user's input, with a thread
// that keeps its messages moving.
class UserWindow {
 public:
  // By default an ordinary window; a taskbar stand-in with Explorer's class.
  explicit UserWindow(const wchar_t* class_name = L"NimbraTrayTestUserWindow", DWORD ex_style = 0,
                      DWORD style = WS_OVERLAPPEDWINDOW | WS_VISIBLE, RECT at = {600, 100, 900, 300}) {
    thread_ = std::thread([this, class_name, ex_style, style, at] {
      WNDCLASSW window_class{};
      window_class.lpfnWndProc = DefWindowProcW;
      window_class.hInstance = GetModuleHandleW(nullptr);
      window_class.lpszClassName = class_name;
      RegisterClassW(&window_class);
      HWND window = CreateWindowExW(ex_style, class_name, L"user window", style, at.left, at.top,
                                    at.right - at.left, at.bottom - at.top, nullptr, nullptr,
                                    window_class.hInstance, nullptr);
      thread_id_ = GetCurrentThreadId();
      window_ = window;
      MSG message;
      while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
      DestroyWindow(window);
    });
    wait_until([&] { return window_.load() != nullptr; }, 5s);
  }
  ~UserWindow() {
    PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
    thread_.join();
  }
  HWND get() const { return window_; }

 private:
  std::atomic<HWND> window_ = nullptr;
  std::atomic<DWORD> thread_id_ = 0;
  std::thread thread_;
};

// The menu takes the foreground to work; what the user chose there (pasting
// switched on, which pastes a batch at once) must find the user's window
// in front again, not the desktop's hidden one. On Windows the click on the
// icon first brings the taskbar to the front: the window handed back is the
// one the user worked in below it.
TEST(Win32DesktopTray, ChoosingFromTheMenuGivesTheForegroundBackFirst) {
  for (const bool taskbar_in_front : {false, true}) {
    SCOPED_TRACE(taskbar_in_front ? "the taskbar in front" : "the user's window in front");
    Probe probe;
    probe.start_tray();
    UserWindow user;
    ASSERT_TRUE(user.get());
    SetForegroundWindow(user.get());
    ASSERT_TRUE(wait_until([&] { return GetForegroundWindow() == user.get(); }, 5s));
    std::optional<UserWindow> taskbar;
    if (taskbar_in_front) {
      taskbar.emplace(L"Shell_TrayWnd", WS_EX_TOPMOST | WS_EX_TOOLWINDOW, WS_POPUP | WS_VISIBLE,
                      RECT{0, 560, 800, 600});
      ASSERT_TRUE(taskbar->get());
      SetForegroundWindow(taskbar->get());
      ASSERT_TRUE(wait_until([&] { return GetForegroundWindow() == taskbar->get(); }, 5s));
    }

    probe.choose(5);
    probe.expect("click paste");
    // The click reaches the program only after the hand-back.
    EXPECT_EQ(GetForegroundWindow(), user.get());

    // Dismissed without a choice, the menu hands it back all the same.
    if (taskbar) {
      SetForegroundWindow(taskbar->get());
      ASSERT_TRUE(wait_until([&] { return GetForegroundWindow() == taskbar->get(); }, 5s));
    }
    probe.choose(0, {VK_ESCAPE});
    EXPECT_TRUE(wait_until([] { return visible_menu() == nullptr; }, 5s));
    EXPECT_TRUE(wait_until([&] { return GetForegroundWindow() == user.get(); }, 5s));
    probe.send("quit 0");
    probe.expect("run 0");
  }
}

TEST(Win32DesktopTray, ProcessIsPerMonitorDpiAware) {
  Probe probe;
  probe.send("dpi");
  probe.expect("dpi 2");
  probe.send("quit 0");
  probe.expect("run 0");
}

}  // namespace
}  // namespace nimbra::shell::win32::testing
