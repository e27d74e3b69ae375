// Every message that reaches the event handler from another thread, and the
// typed way in and out of the desktop's loop, which carries them unopened.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <variant>

#include "paste/paste_job.h"
#include "session/session.h"
#include "tray/desktop.h"

namespace nimbra::shell {

struct MenuCommand {
  std::string id;
};

using UiEvent = std::variant<session::SessionEvent, MenuCommand, paste::WorkerReport>;

// Posts into the desktop's loop from any thread; false once it has ended.
using PostEvent = std::function<bool(UiEvent)>;

inline PostEvent event_poster(Desktop& desktop) {
  return [post = desktop.poster()](UiEvent event) { return post(LoopEvent(std::move(event))); };
}

// Runs the desktop's loop with `handler` for every event posted through
// event_poster. Nothing else posts into the loop, so anything else would be
// a stray value and is passed over.
inline int run_event_loop(Desktop& desktop, std::function<void(UiEvent)> handler) {
  return desktop.run([handler = std::move(handler)](LoopEvent event) {
    if (UiEvent* ui = event.get<UiEvent>()) handler(std::move(*ui));
  });
}

}  // namespace nimbra::shell
