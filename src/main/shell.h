// Everything the event handler owns, and the handler itself.
//
// Thread rule: ShellState is built by the start-up sequence and from then on
// read and changed only on the event-loop thread, so it needs no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/channel.h"
#include "main/config.h"
#include "main/ui_event.h"
#include "paste/paste_job.h"
#include "paste/queue.h"
#include "session/session.h"
#include "tray/desktop.h"
#include "tray/display.h"

namespace nimbra::shell {

// What the shell holds of a running relay session. Dropping it tells the
// session to go if it has not gone already.
class SessionHandle {
 public:
  virtual ~SessionHandle() = default;
  // The id the session puts on every event it sends.
  virtual std::uint64_t id() const = 0;
  // Tells the session to leave; fails silently when it has already ended.
  virtual void leave() = 0;
};

// Starts a session for a code; it reports on `events`.
using SpawnSession = std::function<std::unique_ptr<SessionHandle>(
    std::string code, std::string did, std::string label, std::string relay_url,
    base::Sender<session::SessionEvent> events)>;

struct ShellState {
  HostConfig config;
  std::filesystem::path config_file;
  EnvLookup env = process_env;  // read anew for every session's relay URL
  SpawnSession spawn;
  base::Sender<paste::PasteJob> jobs;
  base::Sender<session::SessionEvent> events;  // a copy goes to every new session
  std::unique_ptr<SessionHandle> session;      // the current session, if any
  TrayStatus tray_status;
  paste::PasteQueue paste_queue;  // received while pasting is off, oldest first
  bool paste_on = false;
  // Every text only goes to the clipboard: keys could not be trusted to
  // arrive (a Wayland session). Nothing is queued then, since no batch
  // would ever be pasted either.
  bool copy_only = false;
  paste::PasteMethod method_setting = paste::PasteMethod::CtrlV;
};

// Texts of the pairing dialogs.
namespace dialog_text {
inline constexpr char CodeTitle[] = "Nimbra Host";
inline constexpr char CodePrompt[] = "Enter the pairing code shown on your other device:";
inline constexpr char WarningTitle[] = "Short code";
inline constexpr char WarningMessage[] =
    "Short codes are safe against eavesdropping (SPAKE2 gives one guess per attempt), but a stranger nearby "
    "could try live guesses.\n\nUse it anyway?";
}  // namespace dialog_text

// The one session end that keeps the pairing: the user is simply using it
// from another copy of the host.
inline constexpr char ConnectedElsewhere[] = "this device connected elsewhere";

// Handles one event. Event-loop thread only; may block in a dialog.
void event_handler(ShellState& state, Desktop& desktop, UiEvent event);

// Tells the current session, if any, to leave, and forgets it.
void stop_session(ShellState& state);

// Starts a session for `code` with the record's identity and makes it current.
void start_session(ShellState& state, const std::string& code);

void refresh_display(const ShellState& state, Desktop& desktop);

}  // namespace nimbra::shell
