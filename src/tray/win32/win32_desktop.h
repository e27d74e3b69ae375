// The Windows desktop: a message-only window carries the loop's events, a
// hidden top-level window owns the notification-area icon and its menu, and
// the two dialogs are a dialog built in memory and MessageBoxW.
#pragma once

#include <windows.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tray/desktop.h"

namespace nimbra::shell::win32 {

// What other processes (and the tests) use to find and drive the desktop.
inline constexpr wchar_t LoopWindowClass[] = L"NimbraDesktopLoop";
inline constexpr wchar_t TrayWindowClass[] = L"NimbraDesktopTray";
// The icon's callback message; with NOTIFYICON_VERSION_4 the event is in
// LOWORD(lParam) and the anchor point in wParam.
inline constexpr UINT TrayCallbackMessage = WM_APP + 1;
inline constexpr UINT TrayIconId = 1;
// The prompt and the edit field of the input dialog.
inline constexpr int InputPromptId = 100;
inline constexpr int InputEditId = 101;

// Per-monitor (v2) DPI awareness where the system has it; older systems
// keep their default quietly. The constructor calls it before any window.
void enable_per_monitor_dpi();

// Construct on the thread that will call run(): the windows belong to it.
class Win32Desktop final : public Desktop {
 public:
  Win32Desktop();
  ~Win32Desktop() override;
  Win32Desktop(const Win32Desktop&) = delete;
  Win32Desktop& operator=(const Win32Desktop&) = delete;

  PostLoopEvent poster() override;

  bool create_tray(std::span<const std::uint8_t> rgba, const std::vector<MenuEntry>& menu, std::string_view tooltip,
                   base::Sender<std::string> clicks) override;
  void set_item_text(MenuItem item, std::string_view text) override;
  void set_item_enabled(MenuItem item, bool enabled) override;
  void set_item_checked(MenuItem item, bool checked) override;
  void set_tooltip(std::string_view text) override;

  std::optional<std::string> input_box(std::string_view title, std::string_view message,
                                       std::string_view default_input) override;
  int message_box(std::string_view title, std::string_view message, std::string_view dialog_type,
                  std::string_view icon_type, int default_button) override;

  int run(std::function<void(LoopEvent)> handler) override;
  void quit(int status) override;

  // What the live menu shows for an item, read back from the menu itself
  // (for tests and diagnostics); nothing for an item the menu lacks.
  struct ShownItem {
    std::string text;
    bool enabled = false;
    bool checked = false;
  };
  std::optional<ShownItem> shown(MenuItem item);

  struct Inbox;

 private:
  struct Entry {
    MenuEntry entry;
    HMENU owner = nullptr;  // the menu holding it
    UINT position = 0;      // its place in `owner`
  };

  static LRESULT CALLBACK loop_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
  static LRESULT CALLBACK tray_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
  void deliver(std::unique_ptr<LoopEvent> event);
  void end_loop();

  bool add_icon(bool again = false);
  void remove_icon();
  void show_menu(POINT at);
  void chosen(UINT command);
  void apply_state(const Entry& entry);
  Entry* entry_for(MenuItem item);

  std::shared_ptr<Inbox> inbox_;
  UINT event_message_ = 0;
  UINT taskbar_created_ = 0;
  HWND loop_window_ = nullptr;
  HWND tray_window_ = nullptr;

  std::function<void(LoopEvent)> handler_;
  std::deque<std::unique_ptr<LoopEvent>> waiting_;  // arrived while the handler ran
  bool dispatching_ = false;
  bool running_ = false;
  bool quit_requested_ = false;
  int status_ = 0;

  HICON icon_ = nullptr;
  HMENU menu_ = nullptr;
  bool icon_added_ = false;
  bool menu_open_ = false;
  std::wstring tooltip_;
  std::vector<Entry> entries_;
  std::map<MenuItem, std::size_t> items_;
  base::Sender<std::string> clicks_;
};

}  // namespace nimbra::shell::win32
