/*
 * Tests of the paste engine on FakePlatform, which logs each call as a string: key events as "key
 * VK SCAN FLAGS" in hex, waits as "sleep N", and clipboard steps as "open", "read", "write marked
 * TEXT" or "write plain TEXT". Several tests compare whole event lists, so the order of calls and
 * every fixed wait are part of what is checked. Table-driven tests give each case a fresh fake.
 */
#include "paste/paste.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "paste/clipboard.h"
#include "paste/tests/fake_platform.h"

namespace nimbra::paste {
namespace {

using testing::FakePlatform;
using Events = std::vector<std::string>;

// Each of the four keys is followed by its own wait (25, 10, 10 and 30 ms, 75 ms in all); flags 0
// is key down and 2 is key up.
TEST(PressCtrlV, SendsControlVWithItsWaits) {
  FakePlatform p;
  press_ctrl_v(p);
  EXPECT_EQ(p.events, (Events{"key 11 0000 0", "sleep 25", "key 56 0000 0", "sleep 10", "key 56 0000 2", "sleep 10",
                              "key 11 0000 2", "sleep 30"}));
}

TEST(TypeUnicode, KeyEventsAndWaits) {
  struct Case {
    const char* name;
    std::string text;
    Events events;
  };
  // A Unicode down has flags 4 and its up 6 (4|2). The up carries wait 0, so no sleep follows it,
  // and the 2 ms character wait comes after the last unit. For U+1F389, 0x1F389 − 0x10000 = 0xF389
  // gives high 0xD800 + 0x3C = 0xD83C and low 0xDC00 + 0x389 = 0xDF89.
  const Case cases[] = {
      {"empty text sends nothing", "", {}},
      {"cr and lf each press enter",
       "a\r\nb",
       {"key 00 0061 4", "sleep 1", "key 00 0061 6", "sleep 2",  //
        "key 0d 0000 0", "sleep 6", "key 0d 0000 2", "sleep 14",  //
        "key 0d 0000 0", "sleep 6", "key 0d 0000 2", "sleep 14",  //
        "key 00 0062 4", "sleep 1", "key 00 0062 6", "sleep 2"}},
      {"above the basic plane is a surrogate pair with one character wait",
       "\U0001F389",
       {"key 00 d83c 4", "sleep 1", "key 00 d83c 6", "key 00 df89 4", "sleep 1", "key 00 df89 6", "sleep 2"}},
      {"tab and accented letters are typed as units",
       "\t\u00e9",
       {"key 00 0009 4", "sleep 1", "key 00 0009 6", "sleep 2", "key 00 00e9 4", "sleep 1", "key 00 00e9 6",
        "sleep 2"}},
      {"a broken byte is typed as the replacement character",
       "\xff",
       {"key 00 fffd 4", "sleep 1", "key 00 fffd 6", "sleep 2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform p;
    type_unicode(p, c.text);
    EXPECT_EQ(p.events, c.events);
  }
}

// Outcomes follow the order of the checks: copy-only returns before any target test, elevation is
// tested before the password field, and only then is the clipboard written.
TEST(PasteText, Outcomes) {
  enum class Fail { None, Open, Write };
  struct Case {
    const char* name;
    bool paste;
    std::optional<ProcessId> foreground;
    Elevation target;
    Elevation own;
    bool password;
    Fail fail;
    std::string_view outcome;
    bool keys_sent;
  };
  const std::optional<ProcessId> none;
  // Copy-only cases carry an elevated target or a password field to show both are ignored. An
  // Undetermined own elevation still loses to an elevated target, while an Undetermined target, no
  // foreground process or process id 0 all paste.
  const Case cases[] = {
      {"copy only", false, 42, Elevation::Yes, Elevation::No, true, Fail::None, outcome::Copied, false},
      {"copy only, clipboard held by another program", false, 42, Elevation::No, Elevation::No, false, Fail::Open,
       outcome::ClipboardBusy, false},
      {"copy only, write refused", false, 42, Elevation::No, Elevation::No, false, Fail::Write,
       outcome::ClipboardBusy, false},
      {"elevated target", true, 42, Elevation::Yes, Elevation::No, true, Fail::None, outcome::TargetElevatedCopied,
       false},
      {"elevated target, own elevation unknown", true, 42, Elevation::Yes, Elevation::Undetermined, false,
       Fail::None, outcome::TargetElevatedCopied, false},
      {"elevated target, clipboard busy", true, 42, Elevation::Yes, Elevation::No, false, Fail::Open,
       outcome::TargetElevated, false},
      {"both elevated", true, 42, Elevation::Yes, Elevation::Yes, false, Fail::None, outcome::Pasted, true},
      {"target elevation unknown", true, 42, Elevation::Undetermined, Elevation::No, false, Fail::None,
       outcome::Pasted, true},
      {"no foreground window", true, none, Elevation::Yes, Elevation::No, false, Fail::None, outcome::Pasted, true},
      {"foreground owner id 0", true, 0, Elevation::Yes, Elevation::No, false, Fail::None, outcome::Pasted, true},
      {"password field", true, 42, Elevation::No, Elevation::No, true, Fail::None, outcome::PasswordFieldCopied,
       false},
      {"password field, write refused", true, 42, Elevation::No, Elevation::No, true, Fail::Write,
       outcome::PasswordField, false},
      {"paste, clipboard busy", true, 42, Elevation::No, Elevation::No, false, Fail::Open, outcome::ClipboardBusy,
       false},
      {"paste, write refused", true, 42, Elevation::No, Elevation::No, false, Fail::Write, outcome::ClipboardBusy,
       false},
  };
  // Every case runs with both methods, because neither the outcome nor whether keys go out may
  // depend on the method.
  for (const auto method : {PasteMethod::CtrlV, PasteMethod::Unicode}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (method == PasteMethod::Unicode ? " (unicode)" : " (ctrl+v)"));
      FakePlatform p;
      p.foreground = c.foreground;
      p.target_elevation = c.target;
      p.own = c.own;
      p.password = c.password;
      // -1 makes every open fail, so each clipboard helper uses up all its attempts.
      p.open_failures = c.fail == Fail::Open ? -1 : 0;
      p.write_fails = c.fail == Fail::Write;
      // Nothing saved, so whatever is on the clipboard afterwards is ours.
      EXPECT_EQ(paste_text(p, "hi", method, c.paste), c.outcome);
      EXPECT_EQ(!p.keys().empty(), c.keys_sent);
      EXPECT_FALSE(p.is_open);
      EXPECT_FALSE(p.unbalanced);
      // Only cases without a failure check the clipboard, because the fake's failed write leaves
      // it emptied.
      if (c.fail == Fail::None) {
        EXPECT_EQ(p.clipboard, "hi");
        // Only the paste path writes a marked entry; copy-only writes are plain. With nothing
        // saved, no restore overwrites the marked text.
        EXPECT_EQ(p.marker, c.keys_sent);
      }
      if (!c.paste) {
        EXPECT_FALSE(p.saw("foreground?")) << "copy only makes no target test";
      }
      if (c.outcome == outcome::TargetElevatedCopied || c.outcome == outcome::TargetElevated) {
        EXPECT_FALSE(p.saw("password?")) << "an elevated target needs no password test";
      }
    }
  }
}

// The user's text is read before ours is written. After the 250 ms wait it is put back plain,
// because no other program wrote in between.
TEST(PasteText, CtrlVPasteRunsInOrderWithItsWaits) {
  FakePlatform p;
  p.clipboard = "mine";
  EXPECT_EQ(paste_text(p, "hi", PasteMethod::CtrlV, true), outcome::Pasted);
  EXPECT_EQ(p.events, (Events{"foreground?", "password?",                                    //
                              "open", "read", "close",                                       //
                              "open", "write marked hi", "close",                            //
                              "sleep 80",                                                    //
                              "key 11 0000 0", "sleep 25", "key 56 0000 0", "sleep 10",      //
                              "key 56 0000 2", "sleep 10", "key 11 0000 2", "sleep 30",      //
                              "sleep 250",                                                   //
                              "open", "write plain mine", "close"}));
  // 80 ms before the keys, 75 ms inside press_ctrl_v and 250 ms after: 405 ms.
  EXPECT_EQ(p.slept_ms, 405u);
}

TEST(PasteText, Restore) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    bool other_writes_during_paste;
    std::optional<std::string> after;
    bool marker_after;
  };
  const Case cases[] = {
      {"user text comes back unmarked", "mine", false, "mine", false},
      {"an empty user text is still a text", "", false, "", false},
      {"no user text: ours stays, marked", std::nullopt, false, "sent", true},
      {"another program's write is kept", "mine", true, "theirs", false},
  };
  for (const auto method : {PasteMethod::CtrlV, PasteMethod::Unicode}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      FakePlatform p;
      p.clipboard = c.before;
      if (c.other_writes_during_paste)
        p.on_sleep = [&](std::uint32_t ms) {
          if (ms == AfterKeysMs) p.other_program_writes("theirs");
        };
      EXPECT_EQ(paste_text(p, "sent", method, true), outcome::Pasted);
      EXPECT_EQ(p.clipboard, c.after);
      EXPECT_EQ(p.marker, c.marker_after);
    }
  }
}

// Empty text still writes an empty marked entry, which is why the expected event ends in a space;
// Ctrl+V still sends its four keys, while typing sends none.
TEST(PasteText, EmptyText) {
  FakePlatform ctrl_v;
  EXPECT_EQ(paste_text(ctrl_v, "", PasteMethod::CtrlV, true), outcome::Pasted);
  EXPECT_EQ(ctrl_v.keys().size(), 4u);
  EXPECT_TRUE(ctrl_v.saw("write marked "));

  FakePlatform typed;
  EXPECT_EQ(paste_text(typed, "", PasteMethod::Unicode, true), outcome::Pasted);
  EXPECT_TRUE(typed.keys().empty());
  EXPECT_TRUE(typed.saw("write marked "));
}

// After the failed write no wait, key or restore follows: the events stop at the close after it.
TEST(PasteText, FailedWriteSendsNoKeyAndAttemptsNoRestore) {
  FakePlatform p;
  p.clipboard = "mine";
  p.write_fails = true;
  EXPECT_EQ(paste_text(p, "hi", PasteMethod::CtrlV, true), outcome::ClipboardBusy);
  EXPECT_TRUE(p.keys().empty());
  EXPECT_EQ(p.events, (Events{"foreground?", "password?", "open", "read", "close", "open", "write failed", "close"}));
}

// Each failed attempt costs 10 ms, the last one included. Three failures cost 30 ms for both. Five
// use up a read's 5 attempts (50 ms), while a write opens on its 6th (50 ms). Endless failure
// costs a write 8 × 10 = 80 ms and a read 50 ms.
TEST(Clipboard, OpenRetries) {
  struct Case {
    const char* name;
    int failures;
    bool write_ok;
    std::uint64_t write_waits_ms;
    bool read_ok;
    std::uint64_t read_waits_ms;
  };
  const Case cases[] = {
      {"free at once", 0, true, 0, true, 0},
      {"held for three attempts", 3, true, 30, true, 30},
      {"held for five: a read gives up, a write does not", 5, true, 50, false, 50},
      {"held for good", -1, false, 80, false, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform w;
    w.open_failures = c.failures;
    EXPECT_EQ(write_clipboard_text(w, "x", false), c.write_ok);
    EXPECT_EQ(w.slept_ms, c.write_waits_ms);
    EXPECT_FALSE(w.is_open);

    FakePlatform r;
    r.clipboard = "y";
    r.open_failures = c.failures;
    // The fake holds "y", so a value here means the open succeeded.
    EXPECT_EQ(read_clipboard_text(r).has_value(), c.read_ok);
    EXPECT_EQ(r.slept_ms, c.read_waits_ms);
    EXPECT_FALSE(r.is_open);
    EXPECT_FALSE(r.unbalanced);
  }
}

}  // namespace
}  // namespace nimbra::paste
