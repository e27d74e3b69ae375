#include "crash_guard.h"

namespace nimbra::test {

// A crash ends the process by a signal, which every runner sees as a failure.
void install_crash_guard() {}

}  // namespace nimbra::test
