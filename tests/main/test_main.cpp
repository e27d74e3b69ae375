#include <gtest/gtest.h>

#include <cstdio>
#include <exception>

#include "crash_guard.h"

// GoogleTest catches exceptions inside tests; this also covers those that
// escape RUN_ALL_TESTS (environments, --gtest_catch_exceptions=0), which
// would otherwise end in std::terminate.
int main(int argc, char** argv) {
  nimbra::test::install_crash_guard();
  testing::InitGoogleTest(&argc, argv);
  try {
    return RUN_ALL_TESTS();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: exception escaped the tests: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "error: exception escaped the tests\n");
  }
  return 2;
}
