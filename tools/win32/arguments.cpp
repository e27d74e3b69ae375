/*
 * Rebuilds the arguments as UTF-8 from the wide command line, ignoring argc and argv and dropping
 * the program name.
 */
#include "arguments.h"

#include <windows.h>
#include <shellapi.h>

#include "lib/win32/wide.h"

namespace nimbra::tools {

std::vector<std::string> utf8_arguments(int, char**) {
  std::vector<std::string> arguments;
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  // A failed parse yields no arguments at all.
  if (wide == nullptr) return arguments;
  for (int i = 1; i < count; ++i) arguments.push_back(core::win32::from_wide_lenient(wide[i]));
  LocalFree(wide);
  return arguments;
}

}  // namespace nimbra::tools
