// What every nimbra-host program joins the portable shell with: the relay
// session runtime and a paste worker on the paste platform linked in.
// Header-only: each program links its own system's libraries.
#pragma once

#include <utility>

#include "main/relay_session.h"
#include "main/run_host.h"
#include "paste/worker.h"
#include "session/session.h"

namespace nimbra::host {

inline shell::HostDeps host_deps() {
  shell::HostDeps deps;
  // Sessions run until process exit; the runtime is never torn down.
  deps.start_runtime = [] {
    auto* runtime = new session::Runtime();
    return shell::relay_session_spawner(*runtime);
  };
  deps.start_paste_worker = [](base::Receiver<paste::PasteJob> jobs, paste::PostReport post) {
    paste::start_paste_worker(std::move(jobs), std::move(post), paste::make_platform());
  };
  return deps;
}

}  // namespace nimbra::host
