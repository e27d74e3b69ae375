// Runs one paste_text on the X11 backend and prints its outcome; lets a
// test paste from a process running as another user.
//   paste_once ctrlv|unicode TEXT
// Stays until its input closes: on X the clipboard text lives only as long
// as the program that put it there.
#include <cstdio>
#include <string>

#include "paste/paste.h"
#include "paste/x11/platform.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  auto platform = nimbra::paste::x11::make_x11_platform();
  const auto result = nimbra::paste::paste_text(*platform, argv[2], nimbra::paste::method_from_setting(argv[1]), true);
  std::printf("%.*s\n", static_cast<int>(result.size()), result.data());
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
  return 0;
}
