// Every message that reaches the event handler from another thread.
#pragma once

#include <string>
#include <variant>

#include "paste/paste_job.h"
#include "session/session.h"

namespace nimbra::shell {

struct MenuCommand {
  std::string id;
};

using UiEvent = std::variant<session::SessionEvent, MenuCommand, paste::WorkerReport>;

}  // namespace nimbra::shell
