// The two dialogs, answered by keyboard and mouse input as a user would,
// and the loop's rule that events wait while a handler has a dialog open.
#include <gtest/gtest.h>

#include "lib/win32/wide.h"
#include "tray/win32/tests/probe_driver.h"

namespace nimbra::shell::win32::testing {
namespace {

// Opens the input dialog and types `text` into its field, which must then
// hold exactly that.
HWND open_input_and_type(Probe& probe, const std::wstring& title, const std::wstring& text) {
  probe.send("input " + hex(core::win32::from_wide_lenient(title)));
  HWND dialog = probe.dialog(title);
  EXPECT_TRUE(dialog) << "no input dialog";
  if (!dialog) return nullptr;
  HWND edit = GetDlgItem(dialog, InputEditId);
  EXPECT_TRUE(edit);
  EXPECT_EQ(window_text(GetDlgItem(dialog, InputPromptId)), L"Enter the pairing code shown on your other device:");
  EXPECT_EQ(window_text(GetDlgItem(dialog, IDOK)), L"OK");
  EXPECT_EQ(window_text(GetDlgItem(dialog, IDCANCEL)), L"Cancel");
  EXPECT_EQ(window_text(edit), L"") << "the field starts with the (empty) default";
  // A key pressed just as a dialog appears can be lost: click the field first.
  SetForegroundWindow(dialog);
  click(edit);
  type_text(text);
  EXPECT_TRUE(wait_until([&] { return window_text(edit) == text; }, 5s))
      << "the field holds \"" << core::win32::from_wide_lenient(window_text(edit)) << "\"";
  return dialog;
}

TEST(Win32DesktopDialogs, InputBoxGivesTheTypedTextOrNothingWhenCancelled) {
  Probe probe;
  const std::wstring title = L"Nimbra Host \u00E9";

  struct Case {
    const char* how;
    std::wstring typed;
    UINT key;              // pressed after typing; 0: click the button instead
    int button;            // clicked when key is 0
    std::string expected;  // the probe's answer
  } cases[] = {
      {"Return", L"ab-12 cd", VK_RETURN, 0, "input " + hex("ab-12 cd")},
      {"OK button", L"\u00E9t\u00E9 \u20AC \U0001F600 \u4E2D", 0, IDOK,
       "input " + hex("\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xE4\xB8\xAD")},
      {"empty, Return", L"", VK_RETURN, 0, "input "},
      {"Escape", L"xyz", VK_ESCAPE, 0, "input none"},
      {"Cancel button", L"xyz", 0, IDCANCEL, "input none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    HWND dialog = open_input_and_type(probe, title, c.typed);
    if (!dialog) break;
    if (c.key) {
      press(static_cast<WORD>(c.key));
    } else {
      PostMessageW(GetDlgItem(dialog, c.button), BM_CLICK, 0, 0);
    }
    probe.expect(c.expected);
    EXPECT_TRUE(wait_until([&] { return !IsWindow(dialog); }, 5s)) << "the dialog stayed";
  }
  probe.send("quit 0");
  probe.expect("run 0");
}

TEST(Win32DesktopDialogs, InputBoxTakesTextTypedOnTheXKeyboard) {
  Probe probe;
  const std::wstring title = L"Nimbra Host";
  probe.send("input " + hex("Nimbra Host"));
  HWND dialog = probe.dialog(title);
  ASSERT_TRUE(dialog);
  HWND edit = GetDlgItem(dialog, InputEditId);
  SetForegroundWindow(dialog);
  click(edit);
  const std::string typed = "ab-12 cd \xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80";
  ASSERT_TRUE(xdotool_type(typed));
  EXPECT_TRUE(wait_until([&] { return window_text(edit) == core::win32::to_wide(typed); }, 10s))
      << "the field holds \"" << core::win32::from_wide_lenient(window_text(edit)) << "\"";
  press(VK_RETURN);
  probe.expect("input " + hex(typed));
  probe.send("quit 0");
  probe.expect("run 0");
}

TEST(Win32DesktopDialogs, MessageBoxYesIsOneAndEverythingElseZero) {
  Probe probe;
  const std::wstring title = L"Short code";
  struct Case {
    const char* how;
    std::string type;
    int default_button;
    UINT key;    // pressed; 0: click `button`
    int button;
    std::string expected;
  } cases[] = {
      {"Return on the default No", "yesno", 0, VK_RETURN, 0, "message 0"},
      {"Return on the default Yes", "yesno", 1, VK_RETURN, 0, "message 1"},
      {"Yes clicked", "yesno", 0, 0, IDYES, "message 1"},
      {"No clicked", "yesno", 1, 0, IDNO, "message 0"},
      {"OK", "okcancel", 1, VK_RETURN, 0, "message 1"},
      {"Cancel by Escape", "okcancel", 1, VK_ESCAPE, 0, "message 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    probe.send("message " + hex("Short code") + " " + c.type + " " + std::to_string(c.default_button));
    HWND dialog = probe.dialog(title);
    ASSERT_TRUE(dialog) << "no message box";
    SetForegroundWindow(dialog);
    if (c.key) {
      // The default button has the focus.
      press(static_cast<WORD>(c.key));
    } else {
      HWND button = GetDlgItem(dialog, c.button);
      ASSERT_TRUE(button);
      // A click as the button itself takes it; the pointer could land
      // before Wine has placed a box that has just appeared.
      PostMessageW(button, BM_CLICK, 0, 0);
    }
    probe.expect(c.expected);
    EXPECT_TRUE(wait_until([&] { return !IsWindow(dialog); }, 5s)) << "the box stayed";
  }
  probe.send("quit 0");
  probe.expect("run 0");
}

// While the handler waits in a dialog, the dialog's own loop runs; events
// that come meanwhile must wait, in order, until that handler has returned.
TEST(Win32DesktopDialogs, EventsPostedWhileADialogIsOpenWaitForTheHandler) {
  Probe probe;
  probe.send("note before");
  probe.expect("note before");
  HWND dialog = open_input_and_type(probe, L"Nimbra Host", L"abc");
  ASSERT_TRUE(dialog);
  for (const char* word : {"one", "two", "three"}) probe.send(std::string("note ") + word);
  probe.send("burst 2 50");
  // Time for the dialog's loop to have handled them, were it to.
  Sleep(700);
  EXPECT_EQ(probe.unread(), std::vector<std::string>{}) << "events ran while the dialog was open";
  press(VK_RETURN);
  probe.expect("input " + hex("abc"));
  probe.expect("note one");
  probe.expect("note two");
  probe.expect("note three");
  int bursts = 0;
  for (int i = 0; i < 100; ++i) {
    const auto line = probe.next();
    ASSERT_TRUE(line);
    ASSERT_NE(*line, "reentered");
    bursts += line->rfind("burst ", 0) == 0;
  }
  EXPECT_EQ(bursts, 100);
  probe.send("quit 0");
  probe.expect("run 0");
}

}  // namespace
}  // namespace nimbra::shell::win32::testing
