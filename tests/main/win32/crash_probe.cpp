#include <gtest/gtest.h>
#include <windows.h>

#include <stdexcept>

// Run one at a time by crash_status_test.sh with --gtest_filter; never by
// CTest directly.

TEST(Probe, Passes) { SUCCEED(); }

TEST(Probe, NullWrite) {
  volatile int* volatile target = nullptr;
  *target = 1;
}

TEST(Probe, RaisesException) { RaiseException(0xE0C0FFEE, EXCEPTION_NONCONTINUABLE, 0, nullptr); }

TEST(Probe, Throws) { throw std::runtime_error("thrown on purpose"); }
