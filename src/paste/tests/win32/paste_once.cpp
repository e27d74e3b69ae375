// Runs one paste_text on the Win32 backend and prints its outcome; lets a
// test paste from a process with another token.
//   paste_win32_once ctrlv|unicode TEXT
// Prints "sequence N" (the clipboard's sequence number, asked before
// anything else), "own yes|no|undetermined" (its own elevation), then the
// outcome.
#include <cstdio>

#include "paste/paste.h"
#include "paste/worker.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  // The backend the host links: make_platform() of win32/.
  auto platform = nimbra::paste::make_platform();
  std::printf("sequence %lu\n", static_cast<unsigned long>(platform->clipboard_sequence()));
  const char* own[] = {"no", "yes", "undetermined"};
  std::printf("own %s\n", own[static_cast<int>(platform->own_elevation())]);
  const auto result = nimbra::paste::paste_text(*platform, argv[2], nimbra::paste::method_from_setting(argv[1]), true);
  std::printf("%.*s\n", static_cast<int>(result.size()), result.data());
  std::fflush(stdout);
  return 0;
}
