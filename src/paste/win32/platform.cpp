#include "paste/win32/platform.h"

#include <objbase.h>
#include <timeapi.h>
#include <windows.h>

#include "paste/win32/clipboard.h"
#include "paste/win32/target.h"

namespace nimbra::paste::win32 {

namespace {

class Win32Platform final : public PastePlatform {
 public:
  // The typing waits are 1 and 2 ms; the default timer tick is ~15 ms.
  Win32Platform() { timer_ = timeBeginPeriod(1) == TIMERR_NOERROR; }
  ~Win32Platform() override {
    if (timer_) timeEndPeriod(1);
  }

  std::optional<ProcessId> foreground_process() override { return win32::foreground_process(); }
  Elevation process_elevation(ProcessId pid) override { return win32::process_elevation(pid); }
  Elevation own_elevation() override { return token_elevation(GetCurrentProcess()); }
  bool focused_is_password() override {
    if (!com_) {
      // Once, on the worker thread; the result does not matter: a thread
      // already in an apartment keeps it and UI Automation works there too.
      (void)CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      com_ = true;
    }
    return win32::focused_is_password();
  }

  void inject_key(const KeyEvent& event) override {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = event.virtual_key;
    input.ki.wScan = event.scan;
    input.ki.dwFlags = event.flags;
    (void)SendInput(1, &input, sizeof input);
  }

  bool open_clipboard() override { return OpenClipboard(nullptr) != FALSE; }
  void close_clipboard() override { (void)CloseClipboard(); }
  std::optional<std::string> read_text() override { return read_open_clipboard_text(); }
  bool write_text(std::string_view utf8, bool marker) override { return write_open_clipboard_text(utf8, marker); }
  std::uint32_t clipboard_sequence() override {
    // Wine answers 0 to a process that has not touched the window system yet.
    if (!windowing_) {
      (void)GetDesktopWindow();
      windowing_ = true;
    }
    return GetClipboardSequenceNumber();
  }

  void sleep_ms(std::uint32_t ms) override { Sleep(ms); }

 private:
  bool timer_ = false;
  bool com_ = false;
  bool windowing_ = false;
};

}  // namespace

std::unique_ptr<PastePlatform> make_win32_platform() { return std::make_unique<Win32Platform>(); }

}  // namespace nimbra::paste::win32
