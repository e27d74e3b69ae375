#include "tray/dialogs.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "paste/tests/posix/process.h"
#include "tray/linux/gtk_desktop.h"
#include "tray/linux/tests/test_util.h"

namespace nimbra::shell::gtk {
namespace {

using namespace std::chrono_literals;

// Runs `act` on the dialog titled `title` once it is on screen, from inside
// the dialog's own nested loop. A dialog that is still open 10 s on (it never
// showed, or `act` did not answer it) is closed and the test fails.
struct Actor {
  std::string title;
  std::function<void(GtkWindow*)> act;
  bool done = false;
  guint source = 0;
  testing::LoopGuard guard;

  Actor(std::string t, std::function<void(GtkWindow*)> a)
      : title(std::move(t)), act(std::move(a)), guard("the dialog '" + title + "' to show and be answered", 10s) {
    source = g_timeout_add(20, &Actor::tick, this);
  }
  ~Actor() {
    if (!done) g_source_remove(source);
  }
  static gboolean tick(gpointer data) {
    auto* self = static_cast<Actor*>(data);
    GtkWindow* w = testing::find_window(self->title);
    if (!w || !gtk_widget_get_mapped(GTK_WIDGET(w))) return G_SOURCE_CONTINUE;
    self->done = true;
    self->act(w);
    return G_SOURCE_REMOVE;
  }
};

GtkWidget* button_labelled(GtkWindow* w, const std::string& label) {
  for (GtkWidget* b : testing::widgets_of(GTK_WIDGET(w), GTK_TYPE_BUTTON)) {
    const char* l = gtk_button_get_label(GTK_BUTTON(b));
    if (l && label == l) return b;
  }
  return nullptr;
}

struct MessageCase {
  const char* name;
  const char* type;
  int default_button;
  const char* action;  // "default" (Return), "close", or a button label
  int expected;
};

class MessageBoxAnswers : public ::testing::TestWithParam<MessageCase> {};

TEST_P(MessageBoxAnswers, GiveTheTinyfdValues) {
  const MessageCase& c = GetParam();
  GtkMessageType shown = GTK_MESSAGE_OTHER;
  Actor actor("Box check", [&](GtkWindow* w) {
    g_object_get(w, "message-type", &shown, nullptr);
    std::string action = c.action;
    if (action == "default") {
      gtk_window_activate_default(w);
    } else if (action == "close") {
      gtk_window_close(w);
    } else {
      GtkWidget* b = button_labelled(w, action);
      ASSERT_NE(b, nullptr) << "no button " << action;
      gtk_button_clicked(GTK_BUTTON(b));
    }
  });
  int answer = run_message_box("Box check", "Short codes are weak.\n\nUse it anyway?", c.type, "warning",
                               c.default_button);
  EXPECT_TRUE(actor.done);
  EXPECT_EQ(answer, c.expected);
  EXPECT_EQ(shown, GTK_MESSAGE_WARNING);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MessageBoxAnswers,
    ::testing::Values(MessageCase{"yesno_return_picks_no_by_default", "yesno", 0, "default", 0},
                      MessageCase{"yesno_return_picks_yes_when_default", "yesno", 1, "default", 1},
                      MessageCase{"yesno_yes_button", "yesno", 0, "_Yes", 1},
                      MessageCase{"yesno_no_button", "yesno", 1, "_No", 0},
                      MessageCase{"yesno_closed_window", "yesno", 1, "close", 0},
                      MessageCase{"yesnocancel_no_is_two", "yesnocancel", 1, "_No", 2},
                      MessageCase{"okcancel_ok", "okcancel", 0, "_OK", 1},
                      MessageCase{"ok_return", "ok", 0, "default", 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InputBox, ReturnsTheTextOrNothingWhenCancelled) {
  struct Case {
    const char* name;
    const char* default_input;
    const char* typed;  // nullptr: keep the default
    int response;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"typed_text", "", "ab-12 cd", GTK_RESPONSE_OK, "ab-12 cd"},
      {"default_kept", "preset", nullptr, GTK_RESPONSE_OK, "preset"},
      {"empty_accepted_is_not_cancel", "", "", GTK_RESPONSE_OK, ""},
      {"cancel", "", "ignored", GTK_RESPONSE_CANCEL, std::nullopt},
      {"closed", "", "ignored", GTK_RESPONSE_DELETE_EVENT, std::nullopt},
  };
  for (const Case& c : cases) {
    bool visible = false;
    std::string prompt;
    Actor actor("Code check", [&](GtkWindow* w) {
      auto entries = testing::widgets_of(GTK_WIDGET(w), GTK_TYPE_ENTRY);
      ASSERT_EQ(entries.size(), 1u);
      visible = gtk_entry_get_visibility(GTK_ENTRY(entries[0]));
      for (GtkWidget* l : testing::widgets_of(GTK_WIDGET(w), GTK_TYPE_LABEL))
        if (std::string(gtk_label_get_text(GTK_LABEL(l))).find("pairing") != std::string::npos)
          prompt = gtk_label_get_text(GTK_LABEL(l));
      if (c.typed) gtk_entry_set_text(GTK_ENTRY(entries[0]), c.typed);
      gtk_dialog_response(GTK_DIALOG(w), c.response);
    });
    auto answer = run_input_box("Code check", "Enter the pairing code:", c.default_input);
    EXPECT_TRUE(actor.done) << c.name;
    EXPECT_EQ(answer, c.expected) << c.name;
    EXPECT_TRUE(visible) << c.name;
    EXPECT_EQ(prompt, "Enter the pairing code:") << c.name;
  }
}

// Real key presses through the X server, found by window title the way the
// host's end-to-end tests drive the dialogs: a shell in a process group of
// its own, so a stuck `xdotool search --sync` can be killed with it.
// `then` is a shell command run once the window has the focus.
std::unique_ptr<paste::testing::Child> xdotool(const std::string& title, const std::string& then) {
  std::string cmd = "xdotool search --sync --onlyvisible --name '^" + title + "$' windowfocus --sync sleep 0.3 && " + then;
  auto child = std::make_unique<paste::testing::Child>(std::vector<std::string>{"sh", "-c", cmd});
  child->close_input();
  return child;
}

// The dialog is closed by the guard if the keys never answer it, so the
// shell has had its time once the dialog has returned. The round trip makes
// sure the server has destroyed the dialog's window before the next search
// starts: xdotool gives up (BadWindow) when a window vanishes while it looks.
void expect_xdotool_done(paste::testing::Child& t, const std::string& what) {
  gdk_display_sync(gdk_display_get_default());
  EXPECT_EQ(t.wait_exit(5s), 0) << what;
}

TEST(DialogsByKeyboard, TypedCodeAndReturnAreTaken) {
  ASSERT_EQ(std::system("command -v xdotool >/dev/null"), 0) << "xdotool missing; run scripts/install-deps";
  auto t = xdotool("Typed code", "xdotool type --delay 15 'Ab 12-cd' && xdotool key Return");
  std::optional<std::string> answer;
  {
    testing::LoopGuard guard("xdotool to type into the dialog 'Typed code'", 15s);
    answer = run_input_box("Typed code", "Enter the pairing code:", "");
  }
  expect_xdotool_done(*t, "typing into 'Typed code'");
  EXPECT_EQ(answer, std::optional<std::string>("Ab 12-cd"));
}

TEST(DialogsByKeyboard, WarningKeys) {
  ASSERT_EQ(std::system("command -v xdotool >/dev/null"), 0) << "xdotool missing; run scripts/install-deps";
  const std::pair<const char*, int> cases[] = {{"xdotool key Return", 0}, {"xdotool key Escape", 0}, {"xdotool key alt+y", 1}};
  for (auto& [keys, expected] : cases) {
    auto t = xdotool("Short code", keys);
    int answer;
    {
      testing::LoopGuard guard(std::string("xdotool to answer the dialog 'Short code' with ") + keys, 15s);
      answer = run_message_box("Short code", "Use it anyway?", "yesno", "warning", 0);
    }
    expect_xdotool_done(*t, keys);
    EXPECT_EQ(answer, expected) << keys;
  }
}

// The guard's own deadline, scaled down: a dialog nobody answers and a loop
// nobody quits end at the limit, and the test is told what was waited for.
std::optional<std::string> unanswered_dialog() {
  testing::LoopGuard guard("an answer nobody gives", 200ms);
  return run_input_box("Unanswered", "Nobody types here:", "kept");
}

int unquit_loop(GtkDesktop& desktop, int& handled) {
  testing::LoopGuard guard("a quit nobody sends", 200ms, [&] { desktop.quit(-1); });
  return desktop.run([&](LoopEvent) { ++handled; });
}

TEST(LoopGuard, EndsAnUnansweredDialogAndAnUnquitLoop) {
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::string> answer = "?";
  EXPECT_NONFATAL_FAILURE(answer = unanswered_dialog(),
                          "gave up after 200 ms waiting for an answer nobody gives; closed the dialog(s) 'Unanswered'");
  EXPECT_EQ(answer, std::nullopt);

  GtkDesktop desktop;
  desktop.poster()(LoopEvent(std::string("one")));
  int handled = 0, status = 0;
  EXPECT_NONFATAL_FAILURE(status = unquit_loop(desktop, handled), "gave up after 200 ms waiting for a quit nobody sends");
  EXPECT_EQ(status, -1);
  EXPECT_EQ(handled, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace nimbra::shell::gtk
