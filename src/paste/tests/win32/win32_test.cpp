// The Win32 backend and the engine under Wine on a private X display: the
// Windows clipboard (also as X programs see it through Wine's bridge), key
// injection into an EDIT control of another process, the password check
// and the elevation rule.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "lib/win32/wide.h"
#include "paste/clipboard.h"
#include "paste/paste.h"
#include "paste/tests/forwarding_platform.h"
#include "paste/tests/win32/process.h"
#include "paste/win32/clipboard.h"
#include "paste/win32/platform.h"

namespace nimbra::paste {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::Child;
using Clock = std::chrono::steady_clock;

std::wstring exe_dir() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring dir = path;
  return dir.substr(0, dir.find_last_of(L"\\/") + 1);
}

std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string without_cr(std::string text) {
  std::erase(text, '\r');
  return text;
}

// The Linux side of the desktop: Wine starts Unix programs too, but does not
// connect their output to our pipes, so they talk through files in a folder
// both sides see (/tmp is Z:\tmp in every prefix).
class UnixSide {
 public:
  // Wine's process ids are small and come back run after run: the tick
  // count keeps an earlier run's answer files out of this one's folder.
  UnixSide()
      : unix_dir_("/tmp/nimbra-paste-win32-" + std::to_string(GetCurrentProcessId()) + "-" +
                  std::to_string(GetTickCount64())) {
    CreateDirectoryA(windows_path(unix_dir_).c_str(), nullptr);
  }
  UnixSide(const UnixSide&) = delete;
  UnixSide& operator=(const UnixSide&) = delete;
  // Not waited for: nothing reads the folder any more.
  ~UnixSide() {
    std::wstring command = core::win32::to_wide("/bin/rm -rf " + unix_dir_);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
      CloseHandle(info.hThread);
      CloseHandle(info.hProcess);
    }
  }
  static std::string windows_path(std::string unix_path) {
    for (char& c : unix_path)
      if (c == '/') c = '\\';
    return "Z:" + unix_path;
  }
  void put_file(const std::string& name, const std::string& bytes) {
    std::ofstream(windows_path(unix_dir_ + "/" + name), std::ios::binary) << bytes;
  }
  // Runs a shell script and gives its output, or nothing when it does not
  // finish in time (the script itself is cut off after 10 s).
  std::optional<std::string> run(const std::string& script, std::chrono::milliseconds limit = 15s) {
    const std::string base = unix_dir_ + "/run" + std::to_string(++runs_);
    put_file("run" + std::to_string(runs_) + ".sh", script);
    put_file("run" + std::to_string(runs_) + ".wrap",
             "timeout 10 sh " + base + ".sh >" + base + ".out 2>&1 </dev/null; echo $? >" + base + ".tmp; mv " +
                 base + ".tmp " + base + ".done\n");
    std::wstring command = core::win32::to_wide("/bin/sh " + base + ".wrap");
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
      return std::nullopt;
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    const auto deadline = Clock::now() + limit;
    while (GetFileAttributesA(windows_path(base + ".done").c_str()) == INVALID_FILE_ATTRIBUTES) {
      if (Clock::now() >= deadline) return std::nullopt;
      Sleep(20);
    }
    std::ifstream out(windows_path(base + ".out"), std::ios::binary);
    std::stringstream all;
    all << out.rdbuf();
    return all.str();
  }
  // Another program on the X side takes the clipboard (xclip stays in the
  // background serving it until someone else takes it).
  bool xclip_in(const std::string& text) {
    put_file("in" + std::to_string(++runs_), text);
    return run("xclip -selection clipboard -i " + unix_dir_ + "/in" + std::to_string(runs_) + "\n").has_value();
  }
  std::string xclip_out() {
    return run("xclip -selection clipboard -o\n").value_or("<xclip -o gave no answer>");
  }
  // The clipboard as X programs see it, once it is `text` or at the deadline.
  std::string x_clipboard_within(const std::string& text, std::chrono::milliseconds limit = 10s) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      std::string now = xclip_out();
      if (now == text || Clock::now() >= deadline) return now;
      Sleep(50);
    }
  }

 private:
  std::string unix_dir_;
  int runs_ = 0;
};

// The clipboard's registered formats with their 4-byte values, in the order
// the clipboard lists them, and where CF_UNICODETEXT stands among them.
struct Formats {
  struct Named {
    std::string name;
    long long value;  // -1: not 4 bytes
    int position;
  };
  std::vector<Named> named;
  int text_position = -1;
};

Formats clipboard_formats() {
  Formats out;
  bool open = false;
  for (int i = 0; i < 100 && !(open = OpenClipboard(nullptr)); ++i) Sleep(10);
  if (!open) return out;
  int position = 0;
  for (UINT format = EnumClipboardFormats(0); format != 0; format = EnumClipboardFormats(format), ++position) {
    if (format == CF_UNICODETEXT) out.text_position = position;
    char name[256] = {};
    if (format < 0xC000 || GetClipboardFormatNameA(format, name, sizeof name) == 0) continue;
    long long value = -1;
    HANDLE block = GetClipboardData(format);
    if (block && GlobalSize(block) == 4) {
      if (const void* bytes = GlobalLock(block)) {
        DWORD v = 0;
        std::memcpy(&v, bytes, 4);
        value = v;
        GlobalUnlock(block);
      }
    }
    out.named.push_back({name, value, position});
  }
  CloseClipboard();
  return out;
}

const std::vector<std::pair<std::string, long long>> Markers = {
    {"CF_CLIPBOARD_VIEWER_IGNORE", 1},
    {"Clipboard Viewer Ignore", 1},
    {"ExcludeClipboardContentFromMonitorProcessing", 1},
    {"CanIncludeInClipboardHistory", 0},
    {"CanUploadToCloudClipboard", 0},
};

// Checks that the markers are all there with their values and ahead of the
// text, or that none of them is.
void expect_markers(bool present) {
  const Formats formats = clipboard_formats();
  ASSERT_NE(formats.text_position, -1) << "no CF_UNICODETEXT";
  for (const auto& [name, value] : Markers) {
    const auto found = std::find_if(formats.named.begin(), formats.named.end(),
                                    [&](const Formats::Named& n) { return n.name == name; });
    if (!present) {
      EXPECT_EQ(found, formats.named.end()) << name << " on an ordinary entry";
      continue;
    }
    ASSERT_NE(found, formats.named.end()) << name << " missing";
    EXPECT_EQ(found->value, value) << name;
    EXPECT_LT(found->position, formats.text_position) << name << " after the text";
  }
}

// Puts a CF_UNICODETEXT block of exactly these bytes on the clipboard.
bool put_raw_text_block(const std::string& bytes) {
  if (!OpenClipboard(nullptr)) return false;
  bool ok = EmptyClipboard() != FALSE;
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
  if (ok && block) {
    std::memcpy(GlobalLock(block), bytes.data(), bytes.size());
    GlobalUnlock(block);
    ok = SetClipboardData(CF_UNICODETEXT, block) != nullptr;
    if (!ok) GlobalFree(block);
  } else {
    ok = false;
  }
  CloseClipboard();
  return ok;
}

class Win32Test : public ::testing::Test {
 protected:
  void SetUp() override { platform_ = win32::make_win32_platform(); }

  // An EDIT control of another process with the keyboard focus.
  struct Target {
    std::unique_ptr<Child> process;
    DWORD pid = 0;
    std::string content() {
      process->write_input("dump\n");
      auto line = process->read_line();
      return line && line->rfind("text ", 0) == 0 ? unhex(line->substr(5)) : "<no answer>";
    }
    // The content once it is `expected`, or as it is at the deadline: the
    // control may answer before it has handled the last keys.
    std::string content_within(const std::string& expected, std::chrono::milliseconds limit = 10s) {
      const auto deadline = Clock::now() + limit;
      for (;;) {
        std::string now = content();
        if (now == expected || Clock::now() >= deadline) return now;
        Sleep(50);
      }
    }
  };
  Target open_target(const wchar_t* mode) {
    Target t;
    t.process = std::make_unique<Child>(L"\"" + exe_dir() + L"paste_edit_fixture.exe\" " + mode);
    auto line = t.process->read_line(20s);
    unsigned long long hwnd = 0;
    unsigned long pid = 0;
    if (!line || std::sscanf(line->c_str(), "window %llu pid %lu", &hwnd, &pid) != 2) {
      ADD_FAILURE() << "the EDIT window did not show within 20 s";
      return t;
    }
    t.pid = pid;
    // No window manager hands out the focus: the window takes it itself.
    const auto deadline = Clock::now() + 10s;
    bool active = false;
    while (!active && Clock::now() < deadline) {
      t.process->write_input("focus\n");
      active = t.process->read_line(5s) == "active 1";
      if (!active) Sleep(50);
    }
    EXPECT_TRUE(active) << "the EDIT window never got the focus";
    EXPECT_EQ(platform_->foreground_process(), std::optional<ProcessId>(t.pid));
    return t;
  }

  std::unique_ptr<PastePlatform> platform_;
  UnixSide x_;
};

TEST_F(Win32Test, TextRoundTripsOnTheWindowsAndTheXSide) {
  for (const std::string text : {"\u00e9", "\U0001F389", "one\r\ntwo", ""}) {
    for (const bool marker : {false, true}) {
      SCOPED_TRACE("text \"" + text + "\" marker " + std::to_string(marker));
      ASSERT_TRUE(write_clipboard_text(*platform_, text, marker));
      EXPECT_EQ(read_clipboard_text(*platform_), std::optional<std::string>(text));
      expect_markers(marker);
      EXPECT_EQ(x_.x_clipboard_within(without_cr(text)), without_cr(text));
    }
  }
  const std::string from_x = "von X \u00e9\U0001F389";
  ASSERT_TRUE(x_.xclip_in(from_x));
  std::optional<std::string> seen;
  for (auto deadline = Clock::now() + 10s; seen != from_x && Clock::now() < deadline; Sleep(50))
    seen = read_clipboard_text(*platform_);
  EXPECT_EQ(seen, std::optional<std::string>(from_x));
}

TEST_F(Win32Test, ReadTakesUnitsUpToTheFirstNulAndMendsLoneSurrogates) {
  const auto units = [](std::u16string u) { return std::string(reinterpret_cast<const char*>(u.data()), u.size() * 2); };
  // Wine ends a CF_UNICODETEXT block without NUL with one, over its last
  // unit; such blocks go to the decoder directly.
  struct Case {
    const char* what;
    std::string block;
    std::optional<std::string> expected;
    bool via_clipboard;
  } cases[] = {
      {"one byte", std::string(1, 'a'), std::nullopt, true},
      {"a NUL unit", units(u"\0"s), "", true},
      {"odd size", units(u"abc\0"s) + "x", "abc", true},
      {"stops at the first NUL", units(u"ab\0cd\0"s), "ab", true},
      {"lone high surrogate", units(u"\xD800x\0"s), "\uFFFDx", true},
      {"lone low surrogate", units(u"x\xDC00\0"s), "x\uFFFD", true},
      {"high surrogate at the end", units(u"x\xD800\0"s), "x\uFFFD", true},
      {"pair", units(u"\xD83C\xDF89\0"s), "\U0001F389", true},
      {"no NUL", units(u"ab"), "ab", false},
      {"odd size, no NUL", units(u"ab") + "x", "ab", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(win32::text_of_block(c.block.data(), c.block.size()), c.expected);
    if (!c.via_clipboard) continue;
    ASSERT_TRUE(put_raw_text_block(c.block));
    EXPECT_EQ(read_clipboard_text(*platform_), c.expected);
  }
}

TEST_F(Win32Test, SequenceChangesOnEveryWriteFromEitherSide) {
  for (int i = 0; i < 3; ++i) {
    std::uint32_t before = clipboard_sequence(*platform_);
    ASSERT_TRUE(write_clipboard_text(*platform_, "ours " + std::to_string(i), false));
    EXPECT_NE(clipboard_sequence(*platform_), before) << "our write " << i;

    // Wine hands our write to X in its own time; an X write before that
    // would be overtaken by it.
    ASSERT_EQ(x_.x_clipboard_within("ours " + std::to_string(i)), "ours " + std::to_string(i));
    before = clipboard_sequence(*platform_);
    ASSERT_TRUE(x_.xclip_in("theirs " + std::to_string(i)));
    bool changed = false;
    for (auto deadline = Clock::now() + 10s; !changed && Clock::now() < deadline; Sleep(20))
      changed = clipboard_sequence(*platform_) != before;
    EXPECT_TRUE(changed) << "X write " << i;
  }
}

// Another program holds the clipboard: the first attempt fails, the engine
// waits and tries again, and the write lands once the holder lets go; a
// holder that does not let go costs the write its attempts, nothing more.
TEST_F(Win32Test, ClipboardHeldByAnotherProgramIsWaitedForThenGivenUp) {
  auto holder = open_target(L"single");
  ASSERT_NE(holder.pid, 0u);
  ASSERT_TRUE(write_clipboard_text(*platform_, "before", false));

  holder.process->write_input("hold\n");
  ASSERT_EQ(holder.process->read_line(), "holding 1");
  int waits = 0;
  testing::ForwardingPlatform releasing(*platform_, [&](std::uint32_t ms) {
    platform_->sleep_ms(ms);
    if (ms != OpenRetryWaitMs || ++waits != 2) return;
    holder.process->write_input("release\n");
    ASSERT_EQ(holder.process->read_line(), "released");
  });
  EXPECT_TRUE(write_clipboard_text(releasing, "after two waits", false));
  EXPECT_EQ(waits, 2);
  EXPECT_EQ(read_clipboard_text(*platform_), std::optional<std::string>("after two waits"));

  holder.process->write_input("hold\n");
  ASSERT_EQ(holder.process->read_line(), "holding 1");
  waits = 0;
  testing::ForwardingPlatform counting(*platform_, [&](std::uint32_t ms) {
    platform_->sleep_ms(ms);
    if (ms == OpenRetryWaitMs) ++waits;
  });
  EXPECT_EQ(paste_text(counting, "never", PasteMethod::CtrlV, false), outcome::ClipboardBusy);
  EXPECT_EQ(waits, WriteOpenAttempts);
  holder.process->write_input("release\n");
  ASSERT_EQ(holder.process->read_line(), "released");
  EXPECT_EQ(read_clipboard_text(*platform_), std::optional<std::string>("after two waits"));
}

TEST_F(Win32Test, RestoreGivesTheUserTextBackUnlessAnotherProgramWrote) {
  auto target = open_target(L"multi");
  ASSERT_NE(target.pid, 0u);
  {
    ASSERT_TRUE(x_.xclip_in("user text"));
    ASSERT_EQ(x_.x_clipboard_within("user text"), "user text");
    EXPECT_EQ(paste_text(*platform_, "sent", PasteMethod::CtrlV, true), outcome::Pasted);
    EXPECT_EQ(read_clipboard_text(*platform_), std::optional<std::string>("user text"));
    expect_markers(false);
    EXPECT_EQ(target.content_within("sent"), "sent");
  }
  {
    ASSERT_TRUE(x_.xclip_in("user text"));
    ASSERT_EQ(x_.x_clipboard_within("user text"), "user text");
    testing::ForwardingPlatform hooked(*platform_, [&](std::uint32_t ms) {
      platform_->sleep_ms(ms);
      if (ms != AfterKeysMs) return;
      // Wine hands our write to X in its own time; an X write before that
      // would be overtaken by it.
      ASSERT_EQ(x_.x_clipboard_within("sent"), "sent");
      ASSERT_TRUE(x_.xclip_in("theirs"));
      std::optional<std::string> seen;
      for (auto deadline = Clock::now() + 10s; seen != "theirs" && Clock::now() < deadline; Sleep(50))
        seen = read_clipboard_text(*platform_);
      ASSERT_EQ(seen, std::optional<std::string>("theirs"));
    });
    EXPECT_EQ(paste_text(hooked, "sent", PasteMethod::CtrlV, true), outcome::Pasted);
    EXPECT_EQ(read_clipboard_text(*platform_), std::optional<std::string>("theirs"));
  }
}

TEST_F(Win32Test, KeysReachAnotherProcessEditIntact) {
  struct Case {
    const wchar_t* mode;
    PasteMethod method;
    std::string text;
    std::string expected;
  } cases[] = {
      {L"multi", PasteMethod::CtrlV, "h\u00e9llo\r\nw\U0001F389rld\tend", "h\u00e9llo\r\nw\U0001F389rld\tend"},
      // Each CR and each LF is one Enter, which a multi-line EDIT turns
      // into CR LF.
      {L"multi", PasteMethod::Unicode, "a\rb\nc\U0001F389\u00e9", "a\r\nb\r\nc\U0001F389\u00e9"},
      {L"single", PasteMethod::Unicode, "x\U0001F389y\u00e9", "x\U0001F389y\u00e9"},
      {L"single", PasteMethod::CtrlV, "z\U0001F389", "z\U0001F389"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(core::win32::from_wide_lenient(c.mode) + (c.method == PasteMethod::Unicode ? " unicode" : " ctrlv"));
    auto target = open_target(c.mode);
    ASSERT_NE(target.pid, 0u);
    EXPECT_FALSE(platform_->focused_is_password());
    EXPECT_EQ(paste_text(*platform_, c.text, c.method, true), outcome::Pasted);
    EXPECT_EQ(target.content_within(c.expected), c.expected);
  }
}

TEST_F(Win32Test, PasswordEditOnlyGetsTheClipboard) {
  auto target = open_target(L"password");
  ASSERT_NE(target.pid, 0u);
  EXPECT_TRUE(platform_->focused_is_password());
  EXPECT_EQ(paste_text(*platform_, "secret?", PasteMethod::Unicode, true), outcome::PasswordFieldCopied);
  Sleep(300);
  EXPECT_EQ(target.content(), "");
  EXPECT_EQ(read_clipboard_text(*platform_), std::optional<std::string>("secret?"));
  expect_markers(false);
}

// A primary token of this process's limited twin (Wine hands every
// process the full token and keeps the limited one linked to it).
HANDLE limited_token() {
  HANDLE own = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &own)) return nullptr;
  TOKEN_LINKED_TOKEN linked{};
  DWORD length = 0;
  const BOOL ok = GetTokenInformation(own, TokenLinkedToken, &linked, sizeof linked, &length);
  CloseHandle(own);
  if (!ok || !linked.LinkedToken) return nullptr;
  HANDLE primary = nullptr;
  DuplicateTokenEx(linked.LinkedToken, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenPrimary, &primary);
  CloseHandle(linked.LinkedToken);
  return primary;
}

TEST_F(Win32Test, ElevatedTargetGetsKeysOnlyFromAnElevatedHost) {
  auto target = open_target(L"single");
  ASSERT_NE(target.pid, 0u);
  ASSERT_EQ(platform_->process_elevation(target.pid), Elevation::Yes);
  const std::wstring once = L"\"" + exe_dir() + L"paste_win32_once.exe\" unicode ";
  {
    HANDLE token = limited_token();
    ASSERT_NE(token, nullptr) << "no limited token to run the host side with";
    Child host(once + L"typed?", token);
    CloseHandle(token);
    EXPECT_TRUE(host.read_line(20s).value_or("").starts_with("sequence "));
    EXPECT_EQ(host.read_line(20s), "own no");
    EXPECT_EQ(host.read_line(20s), std::string(outcome::TargetElevatedCopied));
    EXPECT_EQ(host.wait_exit(10s), std::optional<DWORD>(0));
    EXPECT_EQ(target.content(), "");
    EXPECT_EQ(read_clipboard_text(*platform_), std::optional<std::string>("typed?"));
    expect_markers(false);
  }
  {
    // A fresh process sees the same sequence number as we do, even before
    // it has touched a window (Wine answers 0 until then).
    const std::uint32_t sequence = platform_->clipboard_sequence();
    ASSERT_NE(sequence, 0u);
    Child host(once + L"typed!");
    EXPECT_EQ(host.read_line(20s), "sequence " + std::to_string(sequence));
    EXPECT_EQ(host.read_line(20s), "own yes");
    EXPECT_EQ(host.read_line(20s), std::string(outcome::Pasted));
    EXPECT_EQ(host.wait_exit(10s), std::optional<DWORD>(0));
    EXPECT_EQ(target.content_within("typed!"), "typed!");
  }
}

}  // namespace
}  // namespace nimbra::paste
