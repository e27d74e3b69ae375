#pragma once
// Runs the relay until SIGTERM or SIGINT. Returns the process exit status.

#include "relay/options.h"

namespace nimbra::relay {
[[nodiscard]] int run_server(const Options& opts);
}
