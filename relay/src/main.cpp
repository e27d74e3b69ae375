#include <sys/resource.h>

#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>

#include "relay/options.h"
#include "relay/server.h"

namespace {
// Every member is a socket; the default soft limit of 1024 would cap the
// relay far below what it is built to hold.
void raise_fd_limit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}
}  // namespace

int main(int argc, char** argv) {
  using namespace nimbra::relay;
  const char* redis_env = std::getenv("NIMBRA_RELAY_REDIS");
  auto parsed = parse_options(argc, argv, redis_env ? redis_env : "");
  if (std::holds_alternative<HelpRequested>(parsed)) {
    std::fputs(usage_text().c_str(), stdout);
    return 0;
  }
  if (auto* err = std::get_if<OptionsError>(&parsed)) {
    std::fprintf(stderr, "nimbra-relay: %s\n%s", err->message.c_str(), usage_text().c_str());
    return 2;
  }
  if (sodium_init() < 0) {
    std::fputs("system randomness unavailable\n", stderr);
    return 1;
  }
  raise_fd_limit();
  return run_server(std::get<Options>(parsed));
}
