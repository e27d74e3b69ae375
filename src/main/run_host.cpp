/*
 * Runs the host's start-up in a fixed order, then hands the main thread to the event loop. It
 * finds the data folder, turns on logging, loads and completes host.json and starts the runtime.
 * It then wires three channels: menu clicks and session events go to forwarder threads, and paste
 * jobs go to the worker, all reporting back through the same post function. The ShellState is
 * filled last, a saved code starts a session, and the tray must be created before the loop runs.
 */
#include "main/run_host.h"

#include <cstdio>
#include <utility>

#include "icon/icon.h"
#include "lib/identifiers.h"
#include "main/forwarders.h"
#include "main/log.h"
#include "main/menu.h"

namespace nimbra::shell {

int run_host(Desktop& desktop, HostDeps deps) {
  const std::filesystem::path dir = data_dir(deps.env);
  make_private_dirs(dir);  // on failure nothing is saved or logged, silently
  set_log_path(dir / "host.log");
  // An empty hook means keys reach the focused window.
  const bool copy_only = deps.copy_only_session && deps.copy_only_session(deps.env);
  if (copy_only) write_log(WaylandCopyOnly);

  const std::filesystem::path config_file = dir / "host.json";
  const auto new_id = deps.new_device_id ? deps.new_device_id : [] { return core::new_device_id(); };
  HostConfig config = complete_config(load_config(config_file), config_file, new_id, deps.env, deps.host_name);

  SpawnSession spawn = deps.start_runtime ? deps.start_runtime() : SpawnSession{};

  const PostEvent post = event_poster(desktop);
  auto [clicks_sender, clicks_receiver] = base::make_channel<std::string>();
  start_menu_forwarder(std::move(clicks_receiver), post);
  auto [events_sender, events_receiver] = base::make_channel<session::SessionEvent>();
  start_session_forwarder(std::move(events_receiver), post);
  auto [jobs_sender, jobs_receiver] = base::make_channel<paste::PasteJob>();
  if (deps.start_paste_worker) {
    deps.start_paste_worker(std::move(jobs_receiver), [post](paste::WorkerReport report) { return post(UiEvent{report}); });
  }

  ShellState state;
  state.config_file = config_file;
  state.env = deps.env;
  state.spawn = std::move(spawn);
  state.jobs = std::move(jobs_sender);
  state.events = std::move(events_sender);
  state.paste_on = config.paste_mode;
  state.copy_only = copy_only;
  state.method_setting = paste::method_from_setting(config.method);
  // method_setting is read from config.method before config is moved into the state.
  state.config = std::move(config);

  // The session starts before the icon appears, so its first status may
  // already be waiting when the loop starts.
  if (state.config.code) start_session(state, *state.config.code);
  state.tray_status.code = state.config.code;
  state.tray_status.status = state.config.code ? "connecting\xE2\x80\xA6" : "not paired";
  // Said once in the outcome's place; the first paste result replaces it.
  if (copy_only) state.tray_status.last_outcome = WaylandCopyOnly;

  const IconImage icon = icon_image();
  // On failure, 1 is returned without entering the loop.
  if (!desktop.create_tray(icon, build_menu(state.config.code.has_value(), state.paste_on, state.method_setting),
                           StartingTooltip, std::move(clicks_sender))) {
    std::fputs("tray icon\n", stderr);
    return 1;
  }
  refresh_display(state, desktop);

  return run_event_loop(desktop, [&state, &desktop](UiEvent event) { event_handler(state, desktop, std::move(event)); });
}

}  // namespace nimbra::shell
