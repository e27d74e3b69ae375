// Waits with a deadline for the tests' own threads. A test may fail but
// must never hang; a thread still running at its deadline may hold
// references to the test's locals, so neither returning nor going on is
// safe: the test program ends instead, saying what it waited for.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace nimbra::bounded {

[[noreturn]] inline void give_up(const std::string& what, std::chrono::milliseconds after) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = test ? std::string(test->test_suite_name()) + "." + test->name() : "(no test)";
  std::fprintf(stderr, "\n[  FAILED  ] %s: gave up after %lld ms waiting for %s\n", name.c_str(),
               static_cast<long long>(after.count()), what.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

// A std::thread whose end can be waited for with a deadline.
class Thread {
 public:
  explicit Thread(std::function<void()> body) {
    auto ended = std::make_shared<std::promise<void>>();
    ended_ = ended->get_future();
    thread_ = std::thread([ended, body = std::move(body)] {
      // Set on every way out, so a throwing body is not mistaken for a hang.
      struct Mark {
        std::promise<void>& p;
        ~Mark() { p.set_value(); }
      } mark{*ended};
      body();
    });
  }
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread() {
    if (thread_.joinable()) join_within(std::chrono::seconds(10), "a test thread to end");
  }

  void join_within(std::chrono::milliseconds limit, const std::string& what) {
    if (ended_.wait_for(limit) != std::future_status::ready) give_up(what, limit);
    thread_.join();
  }

 private:
  std::thread thread_;
  std::future<void> ended_;
};

}  // namespace nimbra::bounded
