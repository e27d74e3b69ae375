// Drives desktop_probe.exe for the desktop tests: a child process with
// pipes on stdin and stdout, and the Win32 calls another program would use
// to reach its windows. Every wait has a deadline; a probe still running
// when its driver goes is killed.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/win32/wide.h"
#include "tray/win32/win32_desktop.h"
#include "tray/win32/tests/hex.h"
#include "tray/win32/tests/windows_at_hand.h"

namespace nimbra::shell::win32::testing {

inline std::wstring folder_of_this_program() {
  std::wstring path(MAX_PATH, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return path.substr(0, path.find_last_of(L"\\/") + 1);
}

struct TrayPixels {
  int accent = 0;      // close to the icon's orange, undimmed
  int background = 0;  // the icon's dark square
};

// Counts the icon's colours on screen inside Wine's tray window.
inline TrayPixels tray_pixels() {
  TrayPixels out;
  HWND tray = wine_tray_window();
  if (!tray || !IsWindowVisible(tray)) return out;
  RECT client{};
  GetClientRect(tray, &client);
  POINT origin{0, 0};
  ClientToScreen(tray, &origin);
  HDC screen = GetDC(nullptr);
  auto close_to = [](COLORREF p, int r, int g, int b, int slack) {
    return std::abs(GetRValue(p) - r) <= slack && std::abs(GetGValue(p) - g) <= slack &&
           std::abs(GetBValue(p) - b) <= slack;
  };
  for (int y = 0; y < client.bottom; ++y)
    for (int x = 0; x < client.right; ++x) {
      const COLORREF p = GetPixel(screen, origin.x + x, origin.y + y);
      if (close_to(p, 255, 107, 44, 30)) ++out.accent;
      if (close_to(p, 23, 18, 14, 6)) ++out.background;
    }
  ReleaseDC(nullptr, screen);
  return out;
}

// Types `text` through X with xdotool, as a keyboard on the X server would.
// A character the keymap lacks is typed by binding it to a spare key for a
// moment; on a loaded machine Wine could read that key after the binding was
// undone (a lost character), so each key gets time.
// Wine starts Unix programs from CreateProcess but gives no handle to wait
// on: the caller watches for the effect, with its own deadline.
inline bool xdotool_type(const std::string& text) {
  std::wstring command = L"/usr/bin/xdotool type --delay 150 -- \"" + core::win32::to_wide(text) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
    return false;
  if (info.hProcess) CloseHandle(info.hProcess);
  if (info.hThread) CloseHandle(info.hThread);
  return true;
}

inline void press(WORD key) {
  INPUT input[2]{};
  input[0].type = input[1].type = INPUT_KEYBOARD;
  input[0].ki.wVk = input[1].ki.wVk = key;
  input[1].ki.dwFlags = KEYEVENTF_KEYUP;
  SendInput(2, input, sizeof(INPUT));
}

// Clicks the middle of `window` with the mouse.
inline void click(HWND window) {
  RECT r{};
  GetWindowRect(window, &r);
  SetCursorPos((r.left + r.right) / 2, (r.top + r.bottom) / 2);
  INPUT input[2]{};
  input[0].type = input[1].type = INPUT_MOUSE;
  input[0].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
  input[1].mi.dwFlags = MOUSEEVENTF_LEFTUP;
  SendInput(2, input, sizeof(INPUT));
}

class Probe {
 public:
  Probe() {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE child_in = nullptr, child_out = nullptr;
    if (!CreatePipe(&child_in, &to_child_, &inherit, 0) || !CreatePipe(&from_child_, &child_out, &inherit, 0)) {
      ADD_FAILURE() << "CreatePipe failed: " << GetLastError();
      return;
    }
    SetHandleInformation(to_child_, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(from_child_, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = child_in;
    startup.hStdOutput = child_out;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    std::wstring command = L"\"" + folder_of_this_program() + L"desktop_probe.exe\"";
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) {
      ADD_FAILURE() << "desktop_probe.exe did not start: " << GetLastError();
    } else {
      process_ = info.hProcess;
      CloseHandle(info.hThread);
    }
    CloseHandle(child_in);
    CloseHandle(child_out);
    // Ends when the probe's end of the pipe closes: when it exits or is killed.
    reader_ = std::thread([this] {
      std::string partial;
      char buffer[4096];
      DWORD got = 0;
      while (ReadFile(from_child_, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        partial.append(buffer, got);
        for (std::size_t end; (end = partial.find('\n')) != std::string::npos;) {
          std::string line = partial.substr(0, end);
          if (!line.empty() && line.back() == '\r') line.pop_back();
          partial.erase(0, end + 1);
          std::lock_guard lock(mutex_);
          lines_.push_back(std::move(line));
          changed_.notify_all();
        }
      }
      std::lock_guard lock(mutex_);
      closed_ = true;
      changed_.notify_all();
    });
  }

  ~Probe() {
    if (process_ && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) TerminateProcess(process_, 99);
    if (process_) WaitForSingleObject(process_, 10000);
    if (to_child_) CloseHandle(to_child_);
    if (reader_.joinable()) reader_.join();
    if (from_child_) CloseHandle(from_child_);
    if (process_) CloseHandle(process_);
  }

  void send(const std::string& line) {
    const std::string data = line + "\n";
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(to_child_, data.data(), static_cast<DWORD>(data.size()), &written, nullptr))
        << "writing \"" << line << "\" to the probe";
  }

  // The next line from the probe, or nothing when none came in time.
  std::optional<std::string> next(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return !lines_.empty() || closed_; }) || lines_.empty())
      return std::nullopt;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
  }

  // The next line, which must be `expected`.
  void expect(const std::string& expected, std::chrono::milliseconds limit = 10s) {
    const auto line = next(limit);
    ASSERT_TRUE(line) << "the probe said nothing within " << limit.count() << " ms; expected \"" << expected << "\"";
    EXPECT_EQ(*line, expected);
  }

  // Lines that arrived and were not yet read, without waiting.
  std::vector<std::string> unread() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out(lines_.begin(), lines_.end());
    lines_.clear();
    return out;
  }

  // The exit status, or nothing (after killing it) when it did not end in time.
  std::optional<DWORD> exit_status(std::chrono::milliseconds limit = 10s) {
    if (!process_) return std::nullopt;
    if (WaitForSingleObject(process_, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
      TerminateProcess(process_, 99);
      return std::nullopt;
    }
    DWORD status = 0;
    GetExitCodeProcess(process_, &status);
    return status;
  }

  // Starts the tray and finds the probe's windows.
  void start_tray() {
    send("tray");
    expect("tray 1");
    ASSERT_TRUE(wait_until([&] { return (tray_ = FindWindowW(TrayWindowClass, nullptr)) != nullptr; }, 5s));
  }
  HWND tray_window() const { return tray_; }

  // Sends the icon's callback as the notification area does with
  // NOTIFYICON_VERSION_4: `event` in the low word, the anchor in wParam.
  void tray_event(UINT event) { ::nimbra::shell::win32::testing::tray_event(tray_, event); }

  // Opens the menu, moves `downs` items down (the first press selects the
  // top item; separators are skipped), then presses each of `then`.
  void choose(int downs, std::initializer_list<UINT> then = {VK_RETURN}) {
    ASSERT_TRUE(choose_in_menu(tray_, downs, then)) << "the menu did not open";
  }

  // What the live menu shows for `item`: "TEXT ENABLED CHECKED".
  std::string shown(const std::string& item) {
    send("shown " + item);
    const auto line = next();
    return line ? *line : "(nothing)";
  }

  // Finds the dialog titled `title` (class #32770), visible.
  HWND dialog(const std::wstring& title, std::chrono::milliseconds limit = 10s) {
    return visible_dialog(title, limit);
  }

 private:
  HANDLE process_ = nullptr;
  HANDLE to_child_ = nullptr;
  HANDLE from_child_ = nullptr;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> lines_;
  bool closed_ = false;
  HWND tray_ = nullptr;
};

}  // namespace nimbra::shell::win32::testing
