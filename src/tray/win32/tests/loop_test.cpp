// The loop of the Win32 desktop, seen from outside through the probe.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "tray/win32/tests/probe_driver.h"

namespace nimbra::shell::win32::testing {
namespace {

TEST(Win32DesktopLoop, QuitEndsRunWithItsStatusAndLaterPostsFail) {
  Probe probe;
  probe.send("note a");
  probe.send("note b");
  probe.send("quit 7");
  probe.expect("note a");
  probe.expect("note b");
  probe.expect("run 7");
  // From the loop's thread and from another one, after the loop has ended.
  probe.expect("post-after-run 0 0");
  // A poster may outlive the desktop; it then refuses too.
  probe.expect("destroyed, post 0");
  EXPECT_EQ(probe.exit_status(), 7u);
}

// Every event arrives once, in its thread's order: while the loop runs, and
// while it is held up (as by a dialog) for more events than a thread's
// message queue can hold (10,000).
TEST(Win32DesktopLoop, EventsFromSeveralThreadsArriveInEachThreadsOrder) {
  struct Case {
    const char* name;
    int threads, per_thread;
    bool hold;
  };
  for (const Case& c : {Case{"loop running", 4, 500, false}, Case{"loop held up", 4, 4000, true}}) {
    SCOPED_TRACE(c.name);
    Probe probe;
    probe.send("burst " + std::to_string(c.threads) + " " + std::to_string(c.per_thread) + (c.hold ? " hold" : ""));
    std::map<int, int> next;  // thread -> the index it must deliver next
    for (int seen = 0; seen < c.threads * c.per_thread; ++seen) {
      const auto line = probe.next();
      ASSERT_TRUE(line) << "only " << seen << " events arrived";
      std::istringstream in(*line);
      std::string word;
      int thread = -1, index = -1;
      in >> word >> thread >> index;
      ASSERT_EQ(word, "burst") << *line;
      ASSERT_EQ(index, next[thread]) << "thread " << thread << " out of order";
      ++next[thread];
    }
    EXPECT_EQ(next.size(), static_cast<std::size_t>(c.threads));
    probe.send("quit 0");
    probe.expect("run 0");
  }
}

}  // namespace
}  // namespace nimbra::shell::win32::testing
