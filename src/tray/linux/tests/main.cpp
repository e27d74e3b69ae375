/*
 * Test entry point: reads googletest's flags, then initialises GTK and exits with 1 when no
 * display can be opened.
 */
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdio>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "error: no X display; run under scripts/with-desktop\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
