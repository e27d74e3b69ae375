/*
 * Tests GtkDesktop's event loop. Events go in through a poster (a callable that returns whether
 * the post was accepted) and come out one at a time in the handler given to run. quit(status) ends
 * run with that status and drops whatever is still queued, and posting fails once the loop has
 * ended or the desktop is gone. Each test arms a LoopGuard that quits with -1 after its limit, so
 * a hang shows as a failure with a wrong status instead of blocking the suite.
 */
#include "tray/linux/gtk_desktop.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "paste/tests/bounded.h"
#include "tray/linux/tests/test_util.h"

namespace nimbra::shell::gtk {
namespace {

using namespace std::chrono_literals;

// The loop carries whatever it is given; plain strings stand for the
// shell's events here.
LoopEvent command(std::string id) { return LoopEvent(std::move(id)); }

// Events that do not hold a std::string come back as "<other>", so a stray event shows up in the
// comparison instead of throwing.
std::string id_of(const LoopEvent& event) {
  if (auto* id = event.get<std::string>()) return *id;
  return "<other>";
}

// "a", "b" and "c" are all queued before run starts. The handler quits at "b", so "c" must never
// be delivered and run must return 7.
TEST(GtkDesktopLoop, EventsPostedBeforeRunAreHandledInOrderAndQuitDropsTheRest) {
  GtkDesktop desktop;
  PostLoopEvent post = desktop.poster();
  ASSERT_TRUE(post(command("a")));
  ASSERT_TRUE(post(command("b")));
  ASSERT_TRUE(post(command("c")));
  std::vector<std::string> seen;
  // If the guard fires, it quits with -1, so the status check below fails as well as the guard's
  // own report.
  testing::LoopGuard guard("the handler to quit the loop at \"b\"", 10s, [&] { desktop.quit(-1); });
  int status = desktop.run([&](LoopEvent e) {
    seen.push_back(id_of(e));
    // quit is called from inside the handler; the loop must stop after this event returns, not
    // after draining the queue.
    if (seen.back() == "b") desktop.quit(7);
  });
  EXPECT_EQ(status, 7);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));

  // Once the loop has ended, posting fails from any thread, also through a
  // poster made before and one made after.
  EXPECT_FALSE(post(command("late")));
  // A poster obtained after the loop ended must fail just like the one obtained before run.
  EXPECT_FALSE(desktop.poster()(command("late")));
  bool from_thread = true;
  // from_thread starts true, so it only becomes false if the post made on the other thread really
  // returned false.
  bounded::Thread([&] { from_thread = post(command("late")); }).join_within(10s, "a post from another thread");
  EXPECT_FALSE(from_thread);
}

// The poster is kept past the GtkDesktop's lifetime; calling it then must return false rather than
// touch the destroyed desktop.
TEST(GtkDesktopLoop, PosterOutlivesTheDesktopAndThenFails) {
  PostLoopEvent post;
  {
    GtkDesktop desktop;
    post = desktop.poster();
  }
  EXPECT_FALSE(post(command("x")));
}

// 4 threads post 300 events each, 1200 in all. Interleaving between threads is free, but each
// thread's own sequence must arrive complete and in order.
TEST(GtkDesktopLoop, EachThreadsEventsArriveInTheOrderItPostedThem) {
  constexpr int Threads = 4;
  constexpr int PerThread = 300;
  GtkDesktop desktop;
  PostLoopEvent post = desktop.poster();
  std::vector<std::unique_ptr<bounded::Thread>> producers;
  for (int t = 0; t < Threads; ++t)
    producers.push_back(std::make_unique<bounded::Thread>([post, t] {
      // Ids have the form "thread:index", e.g. "2:17" for thread 2's eighteenth event.
      for (int i = 0; i < PerThread; ++i) post(command(std::to_string(t) + ":" + std::to_string(i)));
    }));
  std::map<int, std::vector<int>> by_thread;
  int total = 0;
  testing::LoopGuard guard("all " + std::to_string(Threads * PerThread) + " events", 20s, [&] { desktop.quit(-1); });
  int status = desktop.run([&](LoopEvent e) {
    std::string id = id_of(e);
    auto colon = id.find(':');
    // The id is split at the colon: "2:17" appends 17 to by_thread[2].
    by_thread[std::stoi(id.substr(0, colon))].push_back(std::stoi(id.substr(colon + 1)));
    // The loop ends only after all 1200 events are seen; the guard's 20 s limit covers a lost
    // event.
    if (++total == Threads * PerThread) desktop.quit(0);
  });
  // Producers are joined after run returns; every post has already been handled by then, so the
  // bounded join only waits for the threads to exit.
  for (auto& p : producers) p->join_within(10s, "a producer thread to finish posting");
  EXPECT_EQ(status, 0);
  ASSERT_EQ(by_thread.size(), static_cast<std::size_t>(Threads));
  for (auto& [t, seq] : by_thread) {
    ASSERT_EQ(seq.size(), static_cast<std::size_t>(PerThread)) << "thread " << t;
    // Checking seq[i] == i for every i proves per-thread order and also that nothing was lost or
    // duplicated.
    for (int i = 0; i < PerThread; ++i) ASSERT_EQ(seq[i], i) << "thread " << t;
  }
}

// A modal dialog spins a nested main loop. Events queued meanwhile, from
// this thread and from others, must wait until the handler that opened the
// dialog has returned, and then come in order.
TEST(GtkDesktopLoop, DialogNeverReentersTheHandler) {
  // input_box spins a nested main loop, and queued events must not reach the handler from inside
  // it. depth and max_depth record any re-entry.
  GtkDesktop desktop;
  PostLoopEvent post = desktop.poster();
  std::vector<std::string> seen;
  int depth = 0, max_depth = 0;
  std::optional<std::string> answer;
  // Atomic because the helper thread polls it while the timeout callback on the GTK thread sets
  // it.
  std::atomic<bool> dialog_seen{false};

  // State for the timeout callback: where to report that the dialog is up, and how many ticks have
  // passed since.
  struct Filler {
    std::atomic<bool>* seen;
    int ticks = 0;
  } filler{&dialog_seen};
  // Answers the dialog only after the nested loop has spun for a while, so
  // queued events have had every chance to be wrongly dispatched.
  auto fill = [](gpointer data) -> gboolean {
    auto* f = static_cast<Filler*>(data);
    // Until the "Reentry check" window is visible, the callback keeps polling without counting
    // ticks.
    GtkWindow* w = testing::find_window("Reentry check");
    if (!w) return G_SOURCE_CONTINUE;
    f->seen->store(true);
    // Ten ticks at 20 ms give the nested loop about 200 ms with events queued before the dialog is
    // answered.
    if (++f->ticks < 10) return G_SOURCE_CONTINUE;
    auto entries = testing::widgets_of(GTK_WIDGET(w), GTK_TYPE_ENTRY);
    // The dialog is expected to hold exactly one entry; anything else leaves the dialog open and
    // the guard ends the test.
    if (entries.size() != 1) return G_SOURCE_CONTINUE;
    gtk_entry_set_text(GTK_ENTRY(entries[0]), "ab-12 cd");
    gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_OK);
    return G_SOURCE_REMOVE;
  };

  // Only "open" is queued before run; the other events are posted from inside its handling.
  post(command("open"));
  testing::LoopGuard guard("the dialog to be answered and \"other-thread-2\" to quit the loop", 20s,
                           [&] { desktop.quit(-1); });
  int status = desktop.run([&](LoopEvent e) {
    max_depth = std::max(max_depth, ++depth);
    std::string id = id_of(e);
    seen.push_back(id);
    if (id == "open") {
      // Posted from the loop's own thread while the handler is still running; it must wait until
      // the handler returns.
      post(command("same-thread"));
      bounded::Thread other([&] {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!dialog_seen.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        EXPECT_TRUE(dialog_seen.load()) << "the dialog did not show within 10 s";
        post(command("other-thread-1"));
        post(command("other-thread-2"));
      });
      // The callback is driven by the nested loop that input_box runs.
      guint source = g_timeout_add(20, fill, &filler);
      answer = desktop.input_box("Reentry check", "Type something:", "");
      // Joining here makes both of the other thread's posts queued before the handler returns, so
      // their order after "same-thread" is fixed.
      other.join_within(15s, "the other thread to post its events");
      // When the dialog was answered, fill returned G_SOURCE_REMOVE and its source is already
      // gone. Otherwise, for example when the guard closed the dialog, it is still polling and is
      // removed here.
      if (!answer) g_source_remove(source);
      seen.push_back("open-returned");
    }
    if (id == "other-thread-2") desktop.quit(0);
    --depth;
  });
  EXPECT_EQ(status, 0);
  // A depth above 1 would mean an event was dispatched to the handler from inside input_box's
  // nested loop.
  EXPECT_EQ(max_depth, 1);
  EXPECT_EQ(answer, std::optional<std::string>("ab-12 cd"));
  EXPECT_EQ(seen, (std::vector<std::string>{"open", "open-returned", "same-thread", "other-thread-1",
                                            "other-thread-2"}));
}

// quit before run makes run return the given status without dispatching the event already queued.
TEST(GtkDesktopLoop, QuitBeforeRunReturnsAtOnce) {
  GtkDesktop desktop;
  desktop.poster()(command("never"));
  desktop.quit(3);
  bool called = false;
  testing::LoopGuard guard("run to return at once", 10s, [&] { desktop.quit(-1); });
  EXPECT_EQ(desktop.run([&](LoopEvent) { called = true; }), 3);
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace nimbra::shell::gtk
