// The host's start-up sequence and event loop, free of any toolkit: the
// caller brings the desktop, the session runtime and the paste worker.
#pragma once

#include <functional>
#include <string>

#include "base/channel.h"
#include "main/config.h"
#include "main/shell.h"
#include "paste/paste_job.h"
#include "tray/desktop.h"

namespace nimbra::shell {

struct HostDeps {
  EnvLookup env = process_env;
  HostNameLookup host_name = system_host_name;
  std::function<std::string()> new_device_id;  // empty: the system's random identifier
  // Creates the runtime sessions run on and says how to start one there;
  // called after the configuration is loaded.
  std::function<SpawnSession()> start_runtime;
  // Starts the paste worker on its own thread.
  std::function<void(base::Receiver<paste::PasteJob>, paste::PostReport)> start_paste_worker;
  // Whether this desktop's keys cannot reach the focused window, so every
  // text is only copied; asked once at start with `env`. The Linux host
  // answers with wayland_session. Empty: keys reach it.
  std::function<bool(const EnvLookup&)> copy_only_session;
};

inline constexpr char StartingTooltip[] = "Nimbra \xE2\x80\x94 starting\xE2\x80\xA6";

// Main thread only. Returns the exit status: 0 after "Quit", non-zero when
// no tray icon could be shown (after printing "tray icon").
int run_host(Desktop& desktop, HostDeps deps);

}  // namespace nimbra::shell
