#include "tray/dialogs.h"

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "lib/win32/wide.h"
#include "tray/win32/win32_desktop.h"

namespace nimbra::shell::win32 {
namespace {

// A dialog template written field by field: the structures are packed and
// followed by variable-length parts, each with its own alignment.
class Template {
 public:
  void align(std::size_t to) {
    while (bytes_.size() % to != 0) bytes_.push_back(0);
  }
  void word(std::uint16_t value) { put(&value, sizeof value); }
  void dword(std::uint32_t value) { put(&value, sizeof value); }
  void text(const wchar_t* value) { put(value, (std::wcslen(value) + 1) * sizeof(wchar_t)); }

  // The texts are set at WM_INITDIALOG, so every title here is empty.
  void item(std::uint32_t style, short x, short y, short cx, short cy, std::uint16_t id, std::uint16_t atom) {
    align(4);
    dword(style | WS_CHILD | WS_VISIBLE);
    dword(0);
    for (short v : {x, y, cx, cy}) word(static_cast<std::uint16_t>(v));
    word(id);
    word(0xFFFF);  // a predefined class by atom
    word(atom);
    word(0);  // empty text
    word(0);  // no creation data
  }

  const void* data() const { return bytes_.data(); }

 private:
  void put(const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    bytes_.insert(bytes_.end(), b, b + n);
  }
  std::vector<std::uint8_t> bytes_;
};

constexpr std::uint16_t ButtonAtom = 0x0080, EditAtom = 0x0081, StaticAtom = 0x0082;

struct InputState {
  std::wstring title, message, initial;
  std::optional<std::string> result;
};

INT_PTR CALLBACK input_proc(HWND dialog, UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
    case WM_INITDIALOG: {
      auto* state = reinterpret_cast<InputState*>(lparam);
      SetWindowLongPtrW(dialog, DWLP_USER, lparam);
      SetWindowTextW(dialog, state->title.c_str());
      SetDlgItemTextW(dialog, InputPromptId, state->message.c_str());
      SetDlgItemTextW(dialog, InputEditId, state->initial.c_str());
      SetDlgItemTextW(dialog, IDOK, L"OK");
      SetDlgItemTextW(dialog, IDCANCEL, L"Cancel");
      // A tray program has no window in front: bring the dialog there so
      // typing reaches it.
      SetForegroundWindow(dialog);
      HWND edit = GetDlgItem(dialog, InputEditId);
      SetFocus(edit);
      SendMessageW(edit, EM_SETSEL, 0, -1);
      return FALSE;  // focus set here
    }
    case WM_COMMAND: {
      auto* state = reinterpret_cast<InputState*>(GetWindowLongPtrW(dialog, DWLP_USER));
      const int id = LOWORD(wparam);
      if (id == IDOK) {
        HWND edit = GetDlgItem(dialog, InputEditId);
        std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(edit)) + 1, L'\0');
        text.resize(static_cast<std::size_t>(GetWindowTextW(edit, text.data(), static_cast<int>(text.size()))));
        // A lone surrogate cannot be typed on purpose; it becomes U+FFFD.
        state->result = core::win32::from_wide_lenient(text);
        EndDialog(dialog, IDOK);
        return TRUE;
      }
      if (id == IDCANCEL) {
        EndDialog(dialog, IDCANCEL);
        return TRUE;
      }
      return FALSE;
    }
    default:
      return FALSE;
  }
}

}  // namespace
}  // namespace nimbra::shell::win32

namespace nimbra::shell {

using namespace win32;

std::optional<std::string> run_input_box(std::string_view title, std::string_view message,
                                         std::string_view default_input) {
  InputState state{core::win32::to_wide(title), core::win32::to_wide(message), core::win32::to_wide(default_input),
                   std::nullopt};
  // Dialog units; the system scales them with the font and the monitor's DPI.
  Template t;
  t.dword(DS_SETFONT | DS_MODALFRAME | DS_CENTER | WS_POPUP | WS_CAPTION | WS_SYSMENU);
  t.dword(WS_EX_TOPMOST);
  t.word(4);  // controls
  for (short v : {0, 0, 260, 82}) t.word(static_cast<std::uint16_t>(v));
  t.word(0);  // no menu
  t.word(0);  // the standard dialog class
  t.word(0);  // title set later
  // The system's dialog font alias (Tahoma, Segoe UI...), 9 points. A
  // plain template takes no DS_SHELLFONT: that needs the extended form.
  t.word(9);
  t.text(L"MS Shell Dlg 2");
  t.item(SS_LEFT, 8, 8, 244, 26, InputPromptId, StaticAtom);
  t.item(ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 8, 38, 244, 14, InputEditId, EditAtom);
  t.item(BS_DEFPUSHBUTTON | WS_TABSTOP, 146, 60, 50, 14, IDOK, ButtonAtom);
  t.item(BS_PUSHBUTTON | WS_TABSTOP, 202, 60, 50, 14, IDCANCEL, ButtonAtom);
  const INT_PTR answer =
      DialogBoxIndirectParamW(GetModuleHandleW(nullptr), static_cast<const DLGTEMPLATE*>(t.data()), nullptr,
                              &input_proc, reinterpret_cast<LPARAM>(&state));
  if (answer != IDOK) return std::nullopt;
  return state.result;
}

int run_message_box(std::string_view title, std::string_view message, std::string_view dialog_type,
                    std::string_view icon_type, int default_button) {
  UINT type = MB_OK;
  UINT button = MB_DEFBUTTON1;
  if (dialog_type == "okcancel") {
    type = MB_OKCANCEL;
    button = default_button == 1 ? MB_DEFBUTTON1 : MB_DEFBUTTON2;
  } else if (dialog_type == "yesno") {
    type = MB_YESNO;
    button = default_button == 1 ? MB_DEFBUTTON1 : MB_DEFBUTTON2;
  } else if (dialog_type == "yesnocancel") {
    type = MB_YESNOCANCEL;
    button = default_button == 1 ? MB_DEFBUTTON1 : default_button == 2 ? MB_DEFBUTTON2 : MB_DEFBUTTON3;
  }
  UINT icon = 0;
  if (icon_type == "info") icon = MB_ICONINFORMATION;
  else if (icon_type == "warning") icon = MB_ICONWARNING;
  else if (icon_type == "error") icon = MB_ICONERROR;
  else if (icon_type == "question") icon = MB_ICONQUESTION;
  const std::wstring wide_title = core::win32::to_wide(title);
  const std::wstring wide_message = core::win32::to_wide(message);
  const int answer = MessageBoxW(nullptr, wide_message.c_str(), wide_title.c_str(),
                                 type | button | icon | MB_SETFOREGROUND | MB_TOPMOST | MB_TASKMODAL);
  if (answer == IDOK || answer == IDYES) return 1;
  if (answer == IDNO && dialog_type == "yesnocancel") return 2;
  return 0;
}

}  // namespace nimbra::shell
