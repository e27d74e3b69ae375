// host.json, the data folder and the few environment settings of the host.
//
// Only the event-loop thread reads or writes the record and its file. The
// environment comes in through an EnvLookup so tests never have to change
// the process environment.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace nimbra::shell {

struct HostConfig {
  std::optional<std::string> code;  // canonical pairing code; none = not paired
  std::string did;
  std::string label;
  bool paste_mode = false;
  std::string method;  // "ctrlv", "unicode" or anything a user wrote by hand

  bool operator==(const HostConfig&) const = default;
};

// The value of an environment variable, nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
std::optional<std::string> process_env(std::string_view name);

// The name of this machine, nothing when it has none.
using HostNameLookup = std::function<std::optional<std::string>()>;
std::optional<std::string> system_host_name();

// $APPDATA/Nimbra on every system (so a Windows-style setup works unchanged
// elsewhere). Then on POSIX $XDG_CONFIG_HOME/Nimbra, else
// $HOME/.config/Nimbra, else $TMPDIR (or /tmp) joined with "Nimbra"; on
// Windows the system's temporary folder joined with "Nimbra".
std::filesystem::path data_dir(const EnvLookup& env = process_env);
std::filesystem::path config_path(const EnvLookup& env = process_env);

// Like create_directories, but every folder it creates is private to the
// user (0700): the data folder holds the pairing code. False on failure.
bool make_private_dirs(const std::filesystem::path& dir);

// The record in `bytes`, or nothing when they are not a valid host.json.
std::optional<HostConfig> parse_config(std::string_view bytes);
// The record in the file, or the empty record when it is missing or invalid.
HostConfig load_config(const std::filesystem::path& file);

// "Nimbra Helper \u2014 {name} ({system})": COMPUTERNAME when it is valid
// UTF-8, else the host name, else "PC"; the system is "Linux" or "Windows".
std::string default_label(const EnvLookup& env = process_env, const HostNameLookup& host_name = system_host_name);

// Fills an empty "did" (with `new_device_id`) and "label", and saves the
// record to `file` when either changed.
HostConfig complete_config(HostConfig config, const std::filesystem::path& file,
                           const std::function<std::string()>& new_device_id, const EnvLookup& env = process_env,
                           const HostNameLookup& host_name = system_host_name);

// The exact bytes written to host.json: two-space indented, fixed member
// order, no line break after the closing brace.
std::string serialize_config(const HostConfig& config);

// Replaces `file` with the record. The old file stays whole unless the new
// one was written completely, because a crash or a full disk must never
// cost the pairing. Creates missing folders (0700; the file is 0600 since
// it holds the pairing code). False on failure, which callers may ignore.
bool save_config(const HostConfig& config, const std::filesystem::path& file);

// NIMBRA_RELAY when set to valid UTF-8 (even empty), else the built-in relay.
std::string relay_url(const EnvLookup& env = process_env);

// On a Wayland session X11 key injection reaches only XWayland windows, and
// the X11 foreground window says nothing about native ones, so a paste could
// report success while the keys went nowhere. The clipboard still works:
// XWayland hands what is written through X11 on to Wayland clients.
inline constexpr char WaylandCopyOnly[] = "wayland session: copy only";

// True when WAYLAND_DISPLAY names a display or XDG_SESSION_TYPE is "wayland".
bool wayland_session(const EnvLookup& env = process_env);

}  // namespace nimbra::shell
