#include "paste/worker.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "paste/paste.h"
#include "paste/queue.h"
#include "paste/tests/bounded.h"
#include "paste/tests/fake_platform.h"

namespace nimbra::paste {
namespace {

using testing::FakePlatform;

struct Recorded {
  std::vector<std::string> reports;  // "result <outcome>" or "queued"
  PostReport post(bool accept = true) {
    return [this, accept](WorkerReport r) {
      reports.push_back(r.kind == WorkerReport::Kind::QueuedPasted ? "queued" : "result " + std::string(r.outcome));
      return accept;
    };
  }
};

// Runs the worker over the given jobs and returns once the closed channel
// has ended it; a worker that does not end fails the test program.
void run_worker(std::vector<PasteJob> jobs, const PostReport& post, FakePlatform& platform) {
  auto [tx, rx] = base::make_channel<PasteJob>();
  for (auto& j : jobs) tx.send(std::move(j));
  auto receiver = std::make_shared<base::Receiver<PasteJob>>(std::move(rx));
  bounded::Thread worker([&, receiver] { paste_worker(std::move(*receiver), post, platform); });
  tx.reset();
  worker.join_within(std::chrono::seconds(10), "the paste worker to end once its job channel closed");
}

TEST(PasteWorker, BatchSpacesEveryTextAndReportsOnce) {
  FakePlatform p;
  Recorded r;
  run_worker({Batch{{"one", "two", "three"}, PasteMethod::CtrlV}}, r.post(), p);
  EXPECT_EQ(r.reports, (std::vector<std::string>{"queued"}));
  // Three pastes of 405 ms each and a 350 ms wait after each, the last included.
  EXPECT_EQ(p.slept_ms, 3 * (405u + 350u));
  std::vector<std::string> pasted_then_waited;
  for (std::size_t i = 0; i < p.events.size(); ++i) {
    if (p.events[i].rfind("write marked ", 0) == 0) pasted_then_waited.push_back(p.events[i].substr(13));
    if (p.events[i] == "sleep 350") pasted_then_waited.push_back("wait");
  }
  EXPECT_EQ(pasted_then_waited, (std::vector<std::string>{"one", "wait", "two", "wait", "three", "wait"}));
}

TEST(PasteWorker, BatchTextsMeetTheTargetTestsOnTheirOwn) {
  // The second text finds a password field; it is only copied and the
  // batch goes on.
  int asked = 0;
  struct Sequenced : FakePlatform {
    int* asked;
    bool focused_is_password() override { return ++*asked == 2; }
  } s;
  s.asked = &asked;
  Recorded r;
  run_worker({Batch{{"a", "secret", "c"}, PasteMethod::Unicode}}, r.post(), s);
  EXPECT_EQ(r.reports, (std::vector<std::string>{"queued"}));
  EXPECT_TRUE(s.saw("write plain secret"));
  EXPECT_FALSE(s.saw("write marked secret"));
  EXPECT_TRUE(s.saw("write marked a"));
  EXPECT_TRUE(s.saw("write marked c"));
  EXPECT_EQ(s.keys(), (std::vector<std::string>{"key 00 0061 4", "key 00 0061 6", "key 00 0063 4", "key 00 0063 6"}));
}

TEST(PasteWorker, JobsRunInOrderAndEachSingleReportsItsOutcome) {
  FakePlatform p;
  Recorded r;
  run_worker({Single{"x", false, PasteMethod::CtrlV}, Batch{{"q"}, PasteMethod::CtrlV},
              Single{"y", true, PasteMethod::CtrlV}},
             r.post(), p);
  EXPECT_EQ(r.reports, (std::vector<std::string>{"result copied", "queued", "result pasted"}));
}

TEST(PasteWorker, GoesOnWhenTheEventLoopHasEnded) {
  FakePlatform p;
  Recorded r;
  run_worker({Single{"x", false, PasteMethod::CtrlV}, Single{"y", false, PasteMethod::CtrlV}}, r.post(false), p);
  EXPECT_EQ(r.reports, (std::vector<std::string>{"result copied", "result copied"}));
  EXPECT_EQ(p.clipboard, "y");
}

TEST(PasteWorker, DetachedWorkerEndsWhenTheChannelCloses) {
  auto [tx, rx] = base::make_channel<PasteJob>();
  std::promise<void> ended;
  auto ended_future = ended.get_future();
  struct Owned : FakePlatform {
    std::promise<void>* ended;
    ~Owned() override { ended->set_value(); }
  };
  auto platform = std::make_unique<Owned>();
  platform->ended = &ended;
  std::promise<std::string> report;
  auto report_future = report.get_future();
  start_paste_worker(
      std::move(rx),
      [&report](WorkerReport r) {
        report.set_value(std::string(r.outcome));
        return true;
      },
      std::move(platform));
  tx.send(Single{"x", false, PasteMethod::CtrlV});
  ASSERT_EQ(report_future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(report_future.get(), "copied");
  tx.reset();
  // The thread releases its platform as it ends.
  EXPECT_EQ(ended_future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST(PasteQueue, KeepsTheNewestFiftyOldestFirst) {
  PasteQueue q;
  for (int i = 1; i <= 51; ++i) q.push("t" + std::to_string(i));
  EXPECT_EQ(q.size(), PasteQueueCap);
  const auto texts = q.take_all();
  ASSERT_EQ(texts.size(), 50u);
  EXPECT_EQ(texts.front(), "t2");
  EXPECT_EQ(texts.back(), "t51");
  EXPECT_EQ(q.size(), 0u);
  EXPECT_TRUE(q.take_all().empty());

  q.push("a");
  q.clear();
  EXPECT_TRUE(q.take_all().empty());
}

}  // namespace
}  // namespace nimbra::paste
