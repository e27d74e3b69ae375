#pragma once

namespace nimbra::test {

// Makes a crash of the test program end it with a failing exit status.
void install_crash_guard();

}  // namespace nimbra::test
