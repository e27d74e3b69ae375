// The command line as UTF-8, whatever the platform hands a program: on
// Windows `argv` is in the ANSI code page and loses every character outside
// it, so texts like "héllo ✓" must come from the UTF-16 command line.
#pragma once

#include <string>
#include <vector>

namespace nimbra::tools {

// The arguments after the program name.
std::vector<std::string> utf8_arguments(int argc, char** argv);

}  // namespace nimbra::tools
