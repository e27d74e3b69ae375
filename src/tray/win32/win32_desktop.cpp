#include "tray/win32/win32_desktop.h"

#include <dwmapi.h>
#include <shellapi.h>

#include <cstring>
#include <cwchar>
#include <deque>
#include <mutex>
#include <utility>

#include "icon/icon.h"
#include "lib/win32/wide.h"
#include "tray/dialogs.h"
#include "tray/display.h"

namespace nimbra::shell::win32 {

// Shared with every poster, which may outlive the desktop. Events wait
// here, not in the thread's message queue: that queue holds 10,000 messages,
// and a loop held up by a dialog could otherwise refuse events while a
// burst arrives. One registered message wakes the loop for all of them; a
// stray or forged copy of it only makes the loop look at an empty queue.
struct Win32Desktop::Inbox {
  std::mutex mutex;
  bool ended = false;
  bool wake_posted = false;
  HWND window = nullptr;
  UINT message = 0;
  std::deque<std::unique_ptr<LoopEvent>> events;

  bool post(LoopEvent event) {
    std::lock_guard lock(mutex);
    if (ended) return false;
    if (!wake_posted) {
      // Fails only when the window is gone.
      if (!PostMessageW(window, message, 0, 0)) return false;
      wake_posted = true;
    }
    events.push_back(std::make_unique<LoopEvent>(std::move(event)));
    return true;
  }

  // The oldest waiting event; once none is left the next post wakes the
  // loop again.
  std::unique_ptr<LoopEvent> take() {
    std::lock_guard lock(mutex);
    if (events.empty()) {
      wake_posted = false;
      return nullptr;
    }
    std::unique_ptr<LoopEvent> event = std::move(events.front());
    events.pop_front();
    return event;
  }

  void end() {
    std::deque<std::unique_ptr<LoopEvent>> dropped;
    std::lock_guard lock(mutex);
    ended = true;
    dropped.swap(events);
  }
};

namespace {

constexpr UINT FirstCommand = 1000;  // menu entry i has command FirstCommand + i

HINSTANCE module() { return GetModuleHandleW(nullptr); }

void register_class(const wchar_t* name, WNDPROC proc) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = proc;
  wc.hInstance = module();
  wc.lpszClassName = name;
  // A second desktop in the same process finds the class registered.
  RegisterClassExW(&wc);
}

// Menus read '&' as the mark of an access key; the texts are shown as given.
std::wstring menu_text(std::string_view text) {
  std::wstring out;
  for (wchar_t c : core::win32::to_wide(text)) {
    out += c;
    if (c == L'&') out += L'&';
  }
  return out;
}

// Explorer's taskbars and its overflow area for icons: clicking our icon
// brings them to the front, but no text is ever meant for them.
bool is_taskbar(HWND window) {
  wchar_t name[64] = {};
  if (!GetClassNameW(window, name, static_cast<int>(std::size(name)))) return false;
  for (const wchar_t* taskbar : {L"Shell_TrayWnd", L"Shell_SecondaryTrayWnd", L"NotifyIconOverflowWindow",
                                 L"TopLevelWindowForOverflowXamlIsland"}) {
    if (std::wcscmp(name, taskbar) == 0) return true;
  }
  return false;
}

// The window the user was working in before reaching for the icon: the one
// in front, or, when that is the taskbar the click went to, the first window
// in Z order that task switching would offer.
HWND working_window(HWND front, HWND own) {
  if (!front || !is_taskbar(front)) return front;
  for (HWND window = GetTopWindow(nullptr); window; window = GetWindow(window, GW_HWNDNEXT)) {
    if (window == own || !IsWindowVisible(window) || IsIconic(window) || GetWindow(window, GW_OWNER) ||
        is_taskbar(window))
      continue;
    const LONG_PTR ex_style = GetWindowLongPtrW(window, GWL_EXSTYLE);
    if (ex_style & (WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE)) continue;
    // Windows on another virtual desktop, or suspended apps, are "visible"
    // but cloaked.
    DWORD cloaked = 0;
    if (SUCCEEDED(DwmGetWindowAttribute(window, DWMWA_CLOAKED, &cloaked, sizeof cloaked)) && cloaked) continue;
    return window;
  }
  return nullptr;
}

HICON make_icon(std::span<const std::uint8_t> rgba) {
  constexpr int Side = static_cast<int>(IconSide);
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = Side;
  header.bV5Height = -Side;  // negative: rows from the top, as the image has them
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  HBITMAP color = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0);
  ReleaseDC(nullptr, screen);
  if (!color || !bits) return nullptr;
  auto* out = static_cast<std::uint8_t*>(bits);
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    out[i + 0] = rgba[i + 2];  // blue
    out[i + 1] = rgba[i + 1];  // green
    out[i + 2] = rgba[i + 0];  // red
    out[i + 3] = rgba[i + 3];  // alpha, straight as icons take it
  }
  GdiFlush();
  // With an alpha channel the mask only matters where alpha is ignored;
  // all zero lets the colour through everywhere.
  HBITMAP mask = CreateBitmap(Side, Side, 1, 1, nullptr);
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmColor = color;
  info.hbmMask = mask;
  HICON icon = mask ? CreateIconIndirect(&info) : nullptr;
  DeleteObject(color);
  if (mask) DeleteObject(mask);
  return icon;
}

}  // namespace

void enable_per_monitor_dpi() {
  // Looked up at run time: it exists from Windows 10 1703 on.
  using SetContext = BOOL(WINAPI*)(HANDLE);
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  if (!user32) return;
  auto set = reinterpret_cast<SetContext>(
      reinterpret_cast<void*>(GetProcAddress(user32, "SetProcessDpiAwarenessContext")));
  // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2; refused when the process
  // already has an awareness (a manifest, an earlier call): that is fine.
  if (set) set(reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-4)));
}

Win32Desktop::Win32Desktop() : inbox_(std::make_shared<Inbox>()) {
  enable_per_monitor_dpi();
  event_message_ = RegisterWindowMessageW(L"NimbraDesktopLoopEvent");
  taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
  register_class(LoopWindowClass, &Win32Desktop::loop_proc);
  register_class(TrayWindowClass, &Win32Desktop::tray_proc);
  loop_window_ = CreateWindowExW(0, LoopWindowClass, L"Nimbra", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, module(), this);
  // Not message-only: those never get broadcasts such as "TaskbarCreated",
  // and the menu needs a window that can come to the foreground. Never shown.
  tray_window_ = CreateWindowExW(WS_EX_TOOLWINDOW, TrayWindowClass, L"Nimbra", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                 module(), this);
  if (tray_window_) {
    // An elevated process would otherwise not hear Explorer's restart.
    ChangeWindowMessageFilterEx(tray_window_, taskbar_created_, MSGFLT_ALLOW, nullptr);
  }
  std::lock_guard lock(inbox_->mutex);
  inbox_->window = loop_window_;
  inbox_->message = event_message_;
  inbox_->ended = loop_window_ == nullptr;
}

Win32Desktop::~Win32Desktop() {
  inbox_->end();
  waiting_.clear();
  remove_icon();
  if (menu_) DestroyMenu(menu_);
  if (icon_) DestroyIcon(icon_);
  if (tray_window_) DestroyWindow(tray_window_);
  if (loop_window_) DestroyWindow(loop_window_);
}

PostLoopEvent Win32Desktop::poster() {
  return [inbox = inbox_](LoopEvent event) { return inbox->post(std::move(event)); };
}

LRESULT CALLBACK Win32Desktop::loop_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* self = reinterpret_cast<Win32Desktop*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self && msg == self->event_message_) {
    // One at a time: an event taken here but held back by a dialog the
    // handler opened would otherwise be overtaken by the dialog's own
    // dispatching of later ones.
    while (!self->quit_requested_) {
      std::unique_ptr<LoopEvent> event = self->inbox_->take();
      if (!event) break;
      self->deliver(std::move(event));
    }
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wparam, lparam);
}

void Win32Desktop::deliver(std::unique_ptr<LoopEvent> event) {
  if (quit_requested_) return;
  // A dialog or menu spins a modal loop of its own, which dispatches our
  // messages too. Inside the handler (or before run() has one) events are
  // set aside in order, and run once the handler has returned.
  if (dispatching_ || !handler_) {
    waiting_.push_back(std::move(event));
    return;
  }
  dispatching_ = true;
  handler_(std::move(*event));
  event.reset();
  while (!quit_requested_ && !waiting_.empty()) {
    std::unique_ptr<LoopEvent> next = std::move(waiting_.front());
    waiting_.pop_front();
    handler_(std::move(*next));
  }
  dispatching_ = false;
}

int Win32Desktop::run(std::function<void(LoopEvent)> handler) {
  if (!quit_requested_ && loop_window_) {
    handler_ = std::move(handler);
    running_ = true;
    // Set aside by a dialog shown before run(); they came before anything
    // still in the queue.
    if (!waiting_.empty()) {
      std::unique_ptr<LoopEvent> first = std::move(waiting_.front());
      waiting_.pop_front();
      deliver(std::move(first));
    }
    MSG msg;
    while (!quit_requested_ && GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  end_loop();
  return status_;
}

void Win32Desktop::end_loop() {
  inbox_->end();
  waiting_.clear();
  handler_ = nullptr;
  running_ = false;
}

void Win32Desktop::quit(int status) {
  status_ = status;
  quit_requested_ = true;
  {
    std::lock_guard lock(inbox_->mutex);
    inbox_->ended = true;
  }
  // Wakes GetMessage; outside run() a WM_QUIT would end the next dialog.
  if (running_) PostQuitMessage(status);
}

LRESULT CALLBACK Win32Desktop::tray_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* self = reinterpret_cast<Win32Desktop*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!self) return DefWindowProcW(hwnd, msg, wparam, lparam);
  if (msg == TrayCallbackMessage) {
    // Version 4: the event in the low word. The menu opens on
    // WM_CONTEXTMENU alone (WM_RBUTTONUP comes as well and would open it
    // twice); clicks, double clicks and hovering are dropped here.
    if (LOWORD(lparam) == WM_CONTEXTMENU) {
      POINT at{static_cast<short>(LOWORD(wparam)), static_cast<short>(HIWORD(wparam))};
      self->show_menu(at);
    }
    return 0;
  }
  if (msg == self->taskbar_created_ && self->taskbar_created_ != 0) {
    // Explorer restarted and forgot every icon.
    if (self->icon_added_) self->add_icon(true);
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wparam, lparam);
}

bool Win32Desktop::create_tray(std::span<const std::uint8_t> rgba, const std::vector<MenuEntry>& menu,
                               std::string_view tooltip, base::Sender<std::string> clicks) {
  if (rgba.size() != IconSide * IconSide * 4 || !tray_window_ || menu_) return false;
  icon_ = make_icon(rgba);
  if (!icon_) return false;
  clicks_ = std::move(clicks);

  menu_ = CreatePopupMenu();
  std::vector<HMENU> open{menu_};
  std::vector<UINT> counts{0};
  entries_.clear();
  items_.clear();
  for (std::size_t i = 0; i < menu.size(); ++i) {
    const MenuEntry& source = menu[i];
    if (source.kind == MenuEntry::Kind::SubmenuEnd) {
      if (open.size() > 1) {
        open.pop_back();
        counts.pop_back();
      }
      entries_.push_back({source, nullptr, 0});
      continue;
    }
    Entry entry{source, open.back(), counts.back()++};
    const std::wstring text = menu_text(source.text);
    UINT flags = source.enabled ? MF_ENABLED : MF_GRAYED;
    if (source.kind == MenuEntry::Kind::Separator) {
      AppendMenuW(entry.owner, MF_SEPARATOR, 0, nullptr);
    } else if (source.kind == MenuEntry::Kind::SubmenuBegin) {
      HMENU sub = CreatePopupMenu();
      AppendMenuW(entry.owner, flags | MF_POPUP | MF_STRING, reinterpret_cast<UINT_PTR>(sub), text.c_str());
      open.push_back(sub);
      counts.push_back(0);
    } else {
      if (source.kind == MenuEntry::Kind::Check && source.checked) flags |= MF_CHECKED;
      AppendMenuW(entry.owner, flags | MF_STRING, FirstCommand + i, text.c_str());
    }
    if (source.item) items_[*source.item] = i;
    entries_.push_back(std::move(entry));
  }

  tooltip_ = core::win32::to_wide(cut_to_utf16_units(tooltip, TooltipUnits));
  if (!add_icon()) {
    DestroyMenu(menu_);
    menu_ = nullptr;
    DestroyIcon(icon_);
    icon_ = nullptr;
    return false;
  }
  return true;
}

bool Win32Desktop::add_icon(bool again) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = tray_window_;
  data.uID = TrayIconId;
  data.uFlags = NIF_ICON | NIF_MESSAGE | NIF_TIP | NIF_SHOWTIP;
  data.uCallbackMessage = TrayCallbackMessage;
  data.hIcon = icon_;
  wcsncpy(data.szTip, tooltip_.c_str(), std::size(data.szTip) - 1);
  if (!Shell_NotifyIconW(NIM_ADD, &data)) {
    // "TaskbarCreated" also comes when the taskbar only changed (its DPI,
    // say) and the icon is still there: bring that one up to date.
    if (!again || !Shell_NotifyIconW(NIM_MODIFY, &data)) return false;
  }
  icon_added_ = true;
  data.uVersion = NOTIFYICON_VERSION_4;
  Shell_NotifyIconW(NIM_SETVERSION, &data);
  return true;
}

void Win32Desktop::remove_icon() {
  if (!icon_added_) return;
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = tray_window_;
  data.uID = TrayIconId;
  Shell_NotifyIconW(NIM_DELETE, &data);
  icon_added_ = false;
}

void Win32Desktop::set_tooltip(std::string_view text) {
  // The field holds 128 units with the terminating zero; the cut never
  // splits a surrogate pair.
  tooltip_ = core::win32::to_wide(cut_to_utf16_units(text, TooltipUnits));
  if (!icon_added_) return;
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = tray_window_;
  data.uID = TrayIconId;
  data.uFlags = NIF_TIP | NIF_SHOWTIP;
  wcsncpy(data.szTip, tooltip_.c_str(), std::size(data.szTip) - 1);
  Shell_NotifyIconW(NIM_MODIFY, &data);
}

void Win32Desktop::show_menu(POINT at) {
  if (!menu_ || menu_open_) return;
  menu_open_ = true;
  // The window the user was working in; the menu borrows the foreground
  // from it and gives it back before the choice takes effect, or a batch
  // switched on from the menu would be pasted into our hidden window (or
  // into the taskbar).
  HWND user_window = working_window(GetForegroundWindow(), tray_window_);
  // Without this the menu does not close when the user clicks elsewhere.
  SetForegroundWindow(tray_window_);
  const UINT command = static_cast<UINT>(
      TrackPopupMenu(menu_, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY, at.x, at.y, 0, tray_window_, nullptr));
  // Lets the foreground switch settle so the next opening works first time.
  PostMessageW(tray_window_, WM_NULL, 0, 0);
  menu_open_ = false;
  // Unless the user clicked another window to close the menu: that one
  // keeps the foreground.
  const HWND front = GetForegroundWindow();
  if (user_window && user_window != tray_window_ && IsWindow(user_window) &&
      (!front || front == tray_window_ || is_taskbar(front)))
    SetForegroundWindow(user_window);
  if (command != 0) chosen(command);
}

void Win32Desktop::chosen(UINT command) {
  if (command < FirstCommand || command - FirstCommand >= entries_.size()) return;
  Entry& entry = entries_[command - FirstCommand];
  const MenuEntry::Kind kind = entry.entry.kind;
  // Status lines carry no id: like disabled items they deliver nothing.
  if (!entry.entry.enabled || entry.entry.id.empty() ||
      (kind != MenuEntry::Kind::Plain && kind != MenuEntry::Kind::Check))
    return;
  if (kind == MenuEntry::Kind::Check) {
    entry.entry.checked = !entry.entry.checked;
    apply_state(entry);
  }
  clicks_.send(entry.entry.id);
}

Win32Desktop::Entry* Win32Desktop::entry_for(MenuItem item) {
  auto it = items_.find(item);
  if (it == items_.end()) return nullptr;
  return &entries_[it->second];
}

void Win32Desktop::apply_state(const Entry& entry) {
  MENUITEMINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = MIIM_STATE;
  info.fState = (entry.entry.enabled ? MFS_ENABLED : MFS_DISABLED) | (entry.entry.checked ? MFS_CHECKED : MFS_UNCHECKED);
  SetMenuItemInfoW(entry.owner, entry.position, TRUE, &info);
}

void Win32Desktop::set_item_text(MenuItem item, std::string_view text) {
  Entry* entry = entry_for(item);
  if (!entry) return;
  entry->entry.text = text;
  std::wstring wide = menu_text(text);
  MENUITEMINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = MIIM_STRING;
  info.dwTypeData = wide.data();
  SetMenuItemInfoW(entry->owner, entry->position, TRUE, &info);
}

void Win32Desktop::set_item_enabled(MenuItem item, bool enabled) {
  if (Entry* entry = entry_for(item)) {
    entry->entry.enabled = enabled;
    apply_state(*entry);
  }
}

void Win32Desktop::set_item_checked(MenuItem item, bool checked) {
  if (Entry* entry = entry_for(item); entry && entry->entry.kind == MenuEntry::Kind::Check) {
    entry->entry.checked = checked;
    apply_state(*entry);
  }
}

std::optional<Win32Desktop::ShownItem> Win32Desktop::shown(MenuItem item) {
  Entry* entry = entry_for(item);
  if (!entry) return std::nullopt;
  wchar_t text[512] = {};
  MENUITEMINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = MIIM_STATE | MIIM_STRING;
  info.dwTypeData = text;
  info.cch = std::size(text) - 1;
  if (!GetMenuItemInfoW(entry->owner, entry->position, TRUE, &info)) return std::nullopt;
  std::wstring shown_text(text);
  // Back from the menu's own spelling of '&'.
  for (std::size_t at = 0; (at = shown_text.find(L"&&", at)) != std::wstring::npos; ++at) shown_text.erase(at, 1);
  return ShownItem{core::win32::from_wide_lenient(shown_text), (info.fState & MFS_DISABLED) == 0,
                   (info.fState & MFS_CHECKED) != 0};
}

std::optional<std::string> Win32Desktop::input_box(std::string_view title, std::string_view message,
                                                   std::string_view default_input) {
  return run_input_box(title, message, default_input);
}

int Win32Desktop::message_box(std::string_view title, std::string_view message, std::string_view dialog_type,
                              std::string_view icon_type, int default_button) {
  return run_message_box(title, message, dialog_type, icon_type, default_button);
}

}  // namespace nimbra::shell::win32
