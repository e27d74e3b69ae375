// The X11 backend against a real X server (a private Xvfb), real clipboard
// clients (xclip) and a real GTK text widget in another process.
// gtest first: Xlib defines macros (None, Bool) that clash with its names.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <glib.h>
#include <grp.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "paste/clipboard.h"
#include "paste/paste.h"
#include "paste/tests/bounded.h"
#include "paste/tests/forwarding_platform.h"
#include "paste/tests/posix/process.h"
#include "paste/x11/platform.h"
#include "paste/x11/target.h"

namespace nimbra::paste {
namespace {

using namespace std::chrono_literals;
using testing::Child;

std::string big_text() {
  std::string out;
  while (out.size() < (1u << 20)) out += "line \u00e9\U0001F389 of a long text\r\n";
  return out;
}

std::string xclip_out(const std::string& target = "", std::chrono::milliseconds timeout = 10s) {
  std::vector<std::string> argv = {"xclip", "-selection", "clipboard", "-o"};
  if (!target.empty()) argv.insert(argv.end(), {"-t", target});
  Child xclip(argv);
  xclip.close_input();
  auto out = xclip.read_all(timeout);
  if (!out) {
    xclip.stop();
    return "<xclip -o gave no answer in " + std::to_string(timeout.count()) + " ms>";
  }
  xclip.wait_exit(5s);
  return *out;
}

// Another program that takes the clipboard and serves `text` until it loses it.
std::unique_ptr<Child> xclip_in(const std::string& text) {
  auto xclip = std::make_unique<Child>(std::vector<std::string>{"xclip", "-selection", "clipboard", "-i", "-quiet"});
  xclip->write_input(text);
  xclip->close_input();
  return xclip;
}

// Waits until the clipboard as other programs see it holds `text`; one
// deadline for all the reads, however long each of them takes.
bool clipboard_becomes(const std::string& text, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    if (xclip_out("", left) == text) return true;
    std::this_thread::sleep_for(50ms);
  }
}

std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

class X11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (run through scripts/with-desktop)";
    // A busy machine may keep a fresh server from answering at once.
    for (int i = 0; i < 40 && !display_; ++i) {
      display_ = XOpenDisplay(nullptr);
      if (!display_) std::this_thread::sleep_for(50ms);
    }
    ASSERT_NE(display_, nullptr) << "cannot open " << std::getenv("DISPLAY");
    platform_ = x11::make_x11_platform();
  }
  void TearDown() override {
    platform_.reset();
    if (display_) XCloseDisplay(display_);
  }

  // A GTK window of another process with the keyboard focus.
  struct Target {
    std::unique_ptr<Child> process;
    Window window = 0;
    pid_t pid = 0;
    std::string content() {
      process->write_input("dump\n");
      auto line = process->read_line();
      return line && line->rfind("text ", 0) == 0 ? unhex(line->substr(5)) : "<no answer>";
    }
    // The content once it is `expected`, or as it is at the deadline: the
    // window may answer before it has handled the last keys.
    std::string content_within(const std::string& expected, std::chrono::milliseconds limit) {
      const auto deadline = std::chrono::steady_clock::now() + limit;
      for (;;) {
        std::string now = content();
        if (now == expected || std::chrono::steady_clock::now() >= deadline) return now;
        std::this_thread::sleep_for(50ms);
      }
    }
  };
  // The application joins the accessibility bus in its own time.
  static bool password_field_seen(const Target& target) {
    for (int i = 0; i < 50; ++i) {
      if (x11::focused_is_password_text(target.pid, 400ms)) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  Target open_target(const char* mode) {
    Target t;
    t.process = std::make_unique<Child>(std::vector<std::string>{PASTE_GTK_FIXTURE, mode});
    auto line = t.process->read_line();
    if (!line) {
      ADD_FAILURE() << "the GTK window (" << mode << ") did not show within 10 s";
      return t;
    }
    unsigned long xid = 0;
    int pid = 0;
    if (std::sscanf(line->c_str(), "window %lu pid %d", &xid, &pid) != 2) return t;
    t.window = xid;
    t.pid = pid;
    // Without a window manager nobody hands out the focus; we do. One
    // deadline for all tries, however slowly the window answers.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      XSetInputFocus(display_, t.window, RevertToParent, CurrentTime);
      XSync(display_, False);
      t.process->write_input("state\n");
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (t.process->read_line(std::max(left, 1ms)) == "active 1" || std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(50ms);
    }
    return t;
  }

  Display* display_ = nullptr;
  std::unique_ptr<PastePlatform> platform_;
};

TEST_F(X11Test, HostTextIsReadByOtherPrograms) {
  const std::string cases[] = {"plain", "", "caf\u00e9 \U0001F389\r\nnext", big_text()};
  for (const auto& text : cases) {
    SCOPED_TRACE(text.substr(0, 20));
    ASSERT_TRUE(write_clipboard_text(*platform_, text, false));
    EXPECT_EQ(xclip_out(), text);
    EXPECT_EQ(xclip_out("text/plain;charset=utf-8"), text);
  }
  ASSERT_TRUE(write_clipboard_text(*platform_, "caf\u00e9 \U0001F389", false));
  EXPECT_EQ(xclip_out("STRING"), "caf\xe9 ?") << "STRING is Latin-1";
}

TEST_F(X11Test, OtherProgramsTextIsReadByHost) {
  const std::string cases[] = {"from xclip", "caf\u00e9 \U0001F389\r\nnext", big_text()};
  for (const auto& text : cases) {
    SCOPED_TRACE(text.substr(0, 20));
    const auto before = clipboard_sequence(*platform_);
    auto xclip = xclip_in(text);
    ASSERT_TRUE(clipboard_becomes(text));
    EXPECT_EQ(read_clipboard_text(*platform_), text);
    EXPECT_NE(clipboard_sequence(*platform_), before);
  }
}

TEST_F(X11Test, NothingToReadWhenNoOneOwnsTheClipboard) {
  // A fresh server: the owner of an earlier test is gone with its platform.
  auto xclip = xclip_in("x");
  ASSERT_TRUE(clipboard_becomes("x"));
  xclip.reset();  // killed: the selection goes with its owner
  for (int i = 0; i < 100 && XGetSelectionOwner(display_, XInternAtom(display_, "CLIPBOARD", False)) != None; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(read_clipboard_text(*platform_), std::nullopt);
}

TEST_F(X11Test, ViewerIgnoreMarkerIsOfferedOnlyWhenAsked) {
  ASSERT_TRUE(write_clipboard_text(*platform_, "t", true));
  EXPECT_NE(xclip_out("TARGETS").find("x-kde-passwordManagerHint"), std::string::npos);
  EXPECT_EQ(xclip_out("x-kde-passwordManagerHint"), "secret");
  EXPECT_EQ(xclip_out(), "t");

  ASSERT_TRUE(write_clipboard_text(*platform_, "u", false));
  const auto targets = xclip_out("TARGETS");
  EXPECT_NE(targets.find("UTF8_STRING"), std::string::npos);
  EXPECT_EQ(targets.find("x-kde-passwordManagerHint"), std::string::npos);
}

TEST_F(X11Test, RestoreGivesTheUserTextBackUnlessAnotherProgramWrote) {
  {
    auto user = xclip_in("user text");
    ASSERT_TRUE(clipboard_becomes("user text"));
    EXPECT_EQ(paste_text(*platform_, "sent", PasteMethod::CtrlV, true), outcome::Pasted);
    EXPECT_EQ(xclip_out(), "user text");
  }
  {
    auto user = xclip_in("user text");
    ASSERT_TRUE(clipboard_becomes("user text"));
    std::unique_ptr<Child> other;
    testing::ForwardingPlatform hooked(*platform_, [&](std::uint32_t ms) {
      platform_->sleep_ms(ms);
      if (ms != AfterKeysMs) return;
      other = xclip_in("theirs");
      ASSERT_TRUE(clipboard_becomes("theirs"));
    });
    EXPECT_EQ(paste_text(hooked, "sent", PasteMethod::CtrlV, true), outcome::Pasted);
    EXPECT_EQ(xclip_out(), "theirs");
  }
}

// The restore decision reads the count right after another program may
// have written; a count that lags behind the server would overwrite it.
TEST_F(X11Test, SequenceCountsAChangeMadeJustBeforeTheRead) {
  ASSERT_TRUE(write_clipboard_text(*platform_, "ours", false));
  const Atom clipboard = XInternAtom(display_, "CLIPBOARD", False);
  const Window other = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
  for (int i = 0; i < 20; ++i) {
    const std::uint32_t before = platform_->clipboard_sequence();
    XSetSelectionOwner(display_, clipboard, i % 2 == 0 ? other : None, CurrentTime);
    XSync(display_, False);
    ASSERT_NE(platform_->clipboard_sequence(), before) << "change " << i;
  }
  XDestroyWindow(display_, other);
}

TEST_F(X11Test, TextArrivesIntactInAnotherProcessTextView) {
  const std::string text = "h\u00e9llo w\u00f6rld\r\nzwei\t\U0001F389 end";
  struct Case {
    PasteMethod method;
    std::string expected;
  };
  // GTK itself turns a pasted CR LF into one line break; typing turns each
  // of CR and LF into an Enter press of its own.
  const Case cases[] = {{PasteMethod::CtrlV, "h\u00e9llo w\u00f6rld\nzwei\t\U0001F389 end"}, {PasteMethod::Unicode, "h\u00e9llo w\u00f6rld\n\nzwei\t\U0001F389 end"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method == PasteMethod::Unicode ? "typed" : "ctrl+v");
    auto target = open_target("text");
    ASSERT_NE(target.window, 0u);
    EXPECT_EQ(platform_->foreground_process(), static_cast<ProcessId>(target.pid)) << "pid through XRes";
    EXPECT_EQ(paste_text(*platform_, text, c.method, true), outcome::Pasted);
    EXPECT_EQ(target.content(), c.expected);
  }
}

// A program translates a key only when it gets round to it, with the
// keyboard mapping of that moment. One that lags behind the typing (as on a
// busy machine) must still get every character, also once the pause after
// a text has ended the run of typed characters.
// The window here stalls for most of the time a keycode keeps its symbol.
TEST_F(X11Test, TypedTextSurvivesATargetThatLagsBehind) {
  const std::string text = "lag test caf\u00e9 \U0001F389 end";
  auto target = open_target("text");
  ASSERT_NE(target.window, 0u);
  target.process->write_input("stall 700\n");
  ASSERT_EQ(target.process->read_line(), std::optional<std::string>("stalling"));
  EXPECT_EQ(paste_text(*platform_, text, PasteMethod::Unicode, true), outcome::Pasted);
  platform_->sleep_ms(400);  // the pause the worker keeps between texts
  EXPECT_EQ(target.content_within(text, 10s), text);
}

TEST_F(X11Test, PasswordFieldOnlyGetsTheClipboard) {
  auto target = open_target("password");
  ASSERT_NE(target.window, 0u);
  ASSERT_TRUE(password_field_seen(target)) << "the password entry never showed up on the accessibility bus";
  EXPECT_EQ(paste_text(*platform_, "s3cret", PasteMethod::Unicode, true), outcome::PasswordFieldCopied);
  EXPECT_EQ(target.content(), "");
  EXPECT_EQ(xclip_out(), "s3cret");
  EXPECT_EQ(xclip_out("TARGETS").find("x-kde-passwordManagerHint"), std::string::npos);

  // The same application with an ordinary text field is no password field.
  auto plain = open_target("text");
  ASSERT_NE(plain.window, 0u);
  EXPECT_FALSE(x11::focused_is_password_text(plain.pid, 400ms));
}

// In the host, libatspi is shared with GTK's accessibility bridge, whose
// watches and sources the GTK thread dispatches on the default main
// context; the paste worker calling it directly beside that loop could
// abort the host inside libdbus. The check must run on the thread that runs
// the context, and never beside one that holds it.
TEST_F(X11Test, PasswordCheckRunsWhereTheMainContextRuns) {
  auto target = open_target("password");
  ASSERT_NE(target.window, 0u);
  ASSERT_TRUE(password_field_seen(target)) << "the password entry never showed up on the accessibility bus";

  GMainContext* main = g_main_context_default();
  {
    // Held but not run (a loop busy elsewhere): no check beside it, and no
    // waiting beyond the check's own bounds either.
    std::atomic<bool> held{false}, release{false};
    bounded::Thread owner([&] {
      g_main_context_acquire(main);
      held = true;
      while (!release) std::this_thread::sleep_for(5ms);
      g_main_context_release(main);
    });
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!held && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(held);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(x11::focused_is_password_text(target.pid, 400ms)) << "the check ran beside the context's owner";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    release = true;
    owner.join_within(5s, "the context's owner to let go");
  }
  {
    // Run by a loop, as GTK's is in the host: the loop's thread answers.
    GMainLoop* loop = g_main_loop_new(main, FALSE);
    bounded::Thread runner([&] { g_main_loop_run(loop); });
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!g_main_loop_is_running(loop) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(x11::focused_is_password_text(target.pid, 400ms));
    g_main_context_invoke(main, [](gpointer l) -> gboolean { g_main_loop_quit(static_cast<GMainLoop*>(l)); return G_SOURCE_REMOVE; }, loop);
    runner.join_within(5s, "the loop's thread to quit");
    g_main_loop_unref(loop);
  }
}

TEST_F(X11Test, RootTargetFromAnUnprivilegedHostIsOnlyCopied) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the target as root and the host as another user";
  auto target = open_target("text");
  ASSERT_NE(target.window, 0u);
  EXPECT_EQ(x11::elevation_of_uid(x11::process_uid(target.pid)), Elevation::Yes);

  // The host side runs as nobody; the X server lets every local client in.
  Child host({PASTE_ONCE, "unicode", "typed?"}, [] {
    setgroups(0, nullptr);
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
  });
  EXPECT_EQ(host.read_line(20s), std::string(outcome::TargetElevatedCopied));
  EXPECT_EQ(target.content(), "");
  EXPECT_EQ(xclip_out(), "typed?");
  host.close_input();
  EXPECT_EQ(host.wait_exit(10s), 0);
}

// A process is gone once it no longer exists or is only a zombie (killed,
// waiting for whoever adopted it to reap it).
bool gone(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  for (;;) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// The helpers' own deadlines: a child that says nothing, never ends or never
// reads costs a test its deadline, and is killed with what it started.
TEST(ChildDeadlines, GivesUpOnSilentStuckAndDeafChildrenAndKillsThem) {
  const auto start = std::chrono::steady_clock::now();
  {
    Child silent({"sh", "-c", "printf 'no newline'; exec sleep 30"});
    EXPECT_EQ(silent.read_line(200ms), std::nullopt);
    EXPECT_EQ(silent.read_all(200ms), std::nullopt);
  }
  {
    // A shell waiting on a child of its own: both go.
    Child stuck({"sh", "-c", "sleep 30 & echo $!; wait"});
    const auto line = stuck.read_line(5s);
    ASSERT_TRUE(line) << "the shell did not say its child's pid";
    const pid_t grandchild = std::stoi(*line);
    int status = 0;
    EXPECT_NONFATAL_FAILURE(status = stuck.wait_exit(200ms), "had not exited after 200 ms; killed");
    EXPECT_EQ(status, -1);
    EXPECT_TRUE(gone(stuck.pid()));
    EXPECT_TRUE(gone(grandchild)) << "the shell's own child outlived it";
  }
  {
    Child deaf({"sleep", "30"});
    bool written = true;
    EXPECT_NONFATAL_FAILURE(written = deaf.write_input(std::string(1 << 20, 'x'), 200ms), "bytes of input in 200 ms");
    EXPECT_FALSE(written);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
}  // namespace nimbra::paste
