/*
 * Turns each UI event into changes to the shared ShellState. Menu commands pair, unpair, toggle
 * pasting, pick a paste method or quit. Session events update the tray status, route received
 * texts to the paste worker or the queue, and handle a session's end. Worker reports set the
 * last-outcome line. Each config change is written to disk through save right after the in-memory
 * record changes, and most branches end with refresh_display so the tray matches the state. Events
 * from a session that is no longer current are dropped before they touch anything.
 */
#include <string>
#include <utility>

#include "lib/codes.h"
#include "main/log.h"
#include "main/shell.h"
#include "lib/utf8.h"
#include "main/menu.h"

namespace nimbra::shell {
namespace {

// Status shown after a session is started until it reports its own status; run_host writes the
// same literal at start-up.
constexpr char Connecting[] = "connecting\xE2\x80\xA6";
constexpr char NotPaired[] = "not paired";

// A session we have stopped or replaced may still have events in flight;
// acting on them would overwrite the status or paste a text after unpairing.
bool from_current_session(const ShellState& state, const session::SessionEvent& event) {
  // False whenever no session is current, so after unpair every late event is ignored. Once
  // pair_dialog replaces session 3 by session 4, for example, an event tagged 3 is dropped.
  return state.session && state.session->id() == event.session;
}

// The bool from save_config is discarded, so a failed write only leaves the file behind the
// in-memory record.
void save(const ShellState& state) { save_config(state.config, state.config_file); }

// Asks for a code until the user gives a usable one or gives up.
std::optional<std::string> ask_for_code(const ShellState& state, Desktop& desktop) {
  // Read once, before the loop. Re-entering the code already in use counts as giving up, so
  // pairing with the same code never restarts the session.
  const std::optional<std::string> current = state.tray_status.code;
  for (;;) {
    const auto entered = desktop.input_box(dialog_text::CodeTitle, dialog_text::CodePrompt, "");
    if (!entered) return std::nullopt;
    // normalize_code only ever sees valid UTF-8. An input that normalizes to nothing ends the
    // dialog like Cancel.
    std::string code = core::normalize_code(core::to_valid_utf8(*entered));
    if (code.empty()) return std::nullopt;
    if (current && *current == code) return std::nullopt;
    // A code weaker than ShortCodeBits is kept only when the warning returns 1. Any other answer
    // asks for a code again rather than aborting.
    if (core::code_strength_bits(code) < core::ShortCodeBits &&
        desktop.message_box(dialog_text::WarningTitle, dialog_text::WarningMessage, "yesno", "warning", 0) != 1) {
      continue;
    }
    return code;
  }
}

void pair_dialog(ShellState& state, Desktop& desktop) {
  const auto code = ask_for_code(state, desktop);
  if (!code) return;
  // Only the length goes to host.log, never the code itself.
  write_log("pair entered len " + std::to_string(code->size()));
  // Stopping first clears state.session, so the old session's late events no longer match and are
  // ignored.
  stop_session(state);
  state.config.code = *code;
  save(state);
  start_session(state, *code);
  state.tray_status.code = *code;
  state.tray_status.status = Connecting;
  refresh_display(state, desktop);
}

// The queue is cleared too, so nothing received under the old pairing is pasted when pasting comes
// back on.
void unpair(ShellState& state, Desktop& desktop) {
  stop_session(state);
  state.config.code.reset();
  save(state);
  state.paste_queue.clear();
  state.tray_status.code.reset();
  state.tray_status.status = NotPaired;
  state.tray_status.last_outcome.reset();
  refresh_display(state, desktop);
}

// config.paste_mode and paste_on flip together. Turning pasting on flushes the whole queue as one
// Batch with the current method. Turning it off leaves the queue untouched.
void switch_pasting(ShellState& state, Desktop& desktop) {
  state.config.paste_mode = !state.config.paste_mode;
  save(state);
  state.paste_on = state.config.paste_mode;
  if (state.paste_on) {
    if (auto texts = state.paste_queue.take_all(); !texts.empty()) {
      state.jobs.send(paste::Batch{std::move(texts), state.method_setting});
    }
  }
  refresh_display(state, desktop);
}

// Sets both check marks so exactly one of the pair is ticked. The setting is stored as the text
// "ctrlv" or "unicode", which method_from_setting reads back at start-up.
void choose_method(ShellState& state, Desktop& desktop, paste::PasteMethod method) {
  const bool ctrlv = method == paste::PasteMethod::CtrlV;
  desktop.set_item_checked(MenuItem::MethodCtrlV, ctrlv);
  desktop.set_item_checked(MenuItem::MethodUnicode, !ctrlv);
  state.method_setting = method;
  state.config.method = ctrlv ? "ctrlv" : "unicode";
  save(state);
}

void quit(ShellState& state, Desktop& desktop) {
  // The session is told to leave before the loop ends with status 0, which is what run_host
  // returns after "Quit".
  stop_session(state);
  write_log("quit");
  desktop.quit(0);
}

// Ids not matched below are ignored.
void on_menu(ShellState& state, Desktop& desktop, const MenuCommand& command) {
  const std::string& id = command.id;
  if (id == menu_id::Pair) {
    pair_dialog(state, desktop);
  } else if (id == menu_id::Unpair) {
    unpair(state, desktop);
  } else if (id == menu_id::Paste) {
    switch_pasting(state, desktop);
  } else if (id == menu_id::MethodCtrlV) {
    choose_method(state, desktop, paste::PasteMethod::CtrlV);
  } else if (id == menu_id::MethodUnicode) {
    choose_method(state, desktop, paste::PasteMethod::Unicode);
  } else if (id == menu_id::Quit) {
    quit(state, desktop);
  }
}

// copy_only wins over paste mode and never queues. In paste mode each text is sent as a Single
// with true. Otherwise it goes to the queue and is also sent with false.
void on_text(ShellState& state, std::string text) {
  const paste::PasteMethod method = state.method_setting;
  if (state.copy_only) {
    state.jobs.send(paste::Single{std::move(text), false, method});
    return;
  }
  if (state.config.paste_mode) {
    state.jobs.send(paste::Single{std::move(text), true, method});
    return;
  }
  // Queued for the batch when pasting comes back on, and on the clipboard
  // right away so the user can paste it by hand.
  state.paste_queue.push(text);
  // text is pushed before it is moved into the job; swapping these two lines would queue a
  // moved-from string.
  state.jobs.send(paste::Single{std::move(text), false, method});
}

// Any end other than ConnectedElsewhere forgets the pairing: the code is cleared on disk and in
// the tray, and the handle is dropped without calling leave. With ConnectedElsewhere the handle
// stays, so that session's later events are still accepted. The reason text itself becomes the
// status line.
void on_session_ended(ShellState& state, Desktop& desktop, std::string reason) {
  if (reason != ConnectedElsewhere) {
    state.config.code.reset();
    save(state);
    state.tray_status.code.reset();
    state.session.reset();
  }
  state.tray_status.status = std::move(reason);
  refresh_display(state, desktop);
}

void on_session(ShellState& state, Desktop& desktop, session::SessionEvent event) {
  if (!from_current_session(state, event)) return;
  switch (event.kind) {
    case session::SessionEvent::Kind::Status:
      state.tray_status.status = std::move(event.text);
      refresh_display(state, desktop);
      break;
    case session::SessionEvent::Kind::TextReceived:
      on_text(state, std::move(event.text));
      break;
    case session::SessionEvent::Kind::SessionEnded:
      on_session_ended(state, desktop, std::move(event.text));
      break;
  }
}

void on_report(ShellState& state, Desktop& desktop, const paste::WorkerReport& report) {
  // A QueuedPasted report always reads "queued pasted"; any other kind shows the worker's own
  // outcome text.
  state.tray_status.last_outcome =
      report.kind == paste::WorkerReport::Kind::QueuedPasted ? std::string("queued pasted") : std::string(report.outcome);
  refresh_display(state, desktop);
}

}  // namespace

void stop_session(ShellState& state) {
  if (!state.session) return;
  // Moved out before leave, so state.session is already empty and the handle is destroyed when
  // this function returns.
  auto session = std::move(state.session);
  session->leave();
}

void start_session(ShellState& state, const std::string& code) {
  // Without a spawner no session starts and state.session stays as it was; callers stop the old
  // one first.
  if (!state.spawn) return;
  state.session = state.spawn(code, state.config.did, state.config.label, relay_url(state.env), state.events);
}

void refresh_display(const ShellState& state, Desktop& desktop) {
  refresh_display(desktop, state.tray_status, state.paste_queue.size(), state.paste_on);
}

// Exactly one alternative matches; any other alternative is ignored.
void event_handler(ShellState& state, Desktop& desktop, UiEvent event) {
  if (auto* command = std::get_if<MenuCommand>(&event)) {
    on_menu(state, desktop, *command);
  } else if (auto* session_event = std::get_if<session::SessionEvent>(&event)) {
    on_session(state, desktop, std::move(*session_event));
  } else if (auto* report = std::get_if<paste::WorkerReport>(&event)) {
    on_report(state, desktop, *report);
  }
}

}  // namespace nimbra::shell
