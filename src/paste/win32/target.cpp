/*
 * Answers the paste engine's questions about the foreground window: which process owns it, whether
 * a process or token is elevated, and whether the focused control is a password field. The
 * password check tries UI Automation first, through hand-declared vtables. It falls back to the
 * ES_PASSWORD style of a focused Edit or RichEdit control only when the automation object cannot
 * be created. Once UI Automation exists, any later failure answers false instead of falling back.
 * Handle closes process and token handles on every return path.
 */
#include "paste/win32/target.h"

#include <cwchar>

#include "paste/win32/uia.h"

namespace nimbra::paste::win32 {

namespace {

// Closes on every path once the answer is known.
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h_) CloseHandle(h_);
  }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

// nullopt: UI Automation could not be created, so it has no answer at all.
std::optional<bool> automation_says_password() {
  uia::Automation* automation = nullptr;
  const HRESULT created = CoCreateInstance(uia::ClsidCUIAutomation, nullptr, CLSCTX_INPROC_SERVER,
                                           uia::IidIUIAutomation, reinterpret_cast<void**>(&automation));
  if (FAILED(created) || !automation) return std::nullopt;
  uia::Element* element = nullptr;
  // A failed lookup, a missing element or a failed property read all count as "not a password".
  // They return false rather than nullopt, so they do not trigger the ES_PASSWORD fallback.
  const HRESULT found = automation->vtbl->GetFocusedElement(automation, &element);
  bool password = false;
  if (SUCCEEDED(found) && element) {
    BOOL value = FALSE;
    password = SUCCEEDED(element->vtbl->get_CurrentIsPassword(element, &value)) && value != FALSE;
    element->vtbl->Release(element);
  }
  automation->vtbl->Release(automation);
  return password;
}

}  // namespace

std::optional<ProcessId> foreground_process() {
  HWND window = GetForegroundWindow();
  if (!window) return std::nullopt;
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  // A pid of 0 means the window's owner could not be found, for example because the window went
  // away after GetForegroundWindow.
  if (pid == 0) return std::nullopt;
  return pid;
}

Elevation token_elevation(HANDLE process) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) return Elevation::Undetermined;
  Handle token(raw);
  TOKEN_ELEVATION elevation{};
  DWORD length = 0;
  if (!GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &length))
    return Elevation::Undetermined;
  return elevation.TokenIsElevated != 0 ? Elevation::Yes : Elevation::No;
}

Elevation process_elevation(ProcessId pid) {
  Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  // A process that cannot be opened gives Undetermined, the same answer as a token that cannot be
  // opened or read.
  if (!process.get()) return Elevation::Undetermined;
  return token_elevation(process.get());
}

bool focused_edit_is_password() {
  HWND window = GetForegroundWindow();
  if (!window) return false;
  const DWORD thread = GetWindowThreadProcessId(window, nullptr);
  if (thread == 0) return false;
  GUITHREADINFO info{};
  info.cbSize = sizeof info;
  if (!GetGUIThreadInfo(thread, &info) || !info.hwndFocus) return false;
  // ES_PASSWORD is an edit style; other classes use the same bit for
  // something else.
  wchar_t name[64] = {};
  if (GetClassNameW(info.hwndFocus, name, 64) == 0) return false;
  // The class must be exactly "Edit" (ignoring case) or start with "RichEdit", such as
  // "RichEdit20W". Only these classes have their style bit read.
  const bool edit = _wcsicmp(name, L"Edit") == 0 || _wcsnicmp(name, L"RichEdit", 8) == 0;
  return edit && (GetWindowLongW(info.hwndFocus, GWL_STYLE) & ES_PASSWORD) != 0;
}

bool focused_is_password() {
  if (const auto answer = automation_says_password()) return *answer;
  return focused_edit_is_password();
}

}  // namespace nimbra::paste::win32
