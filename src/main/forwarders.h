// The two small threads that carry session events and menu clicks into the
// event loop. Each loop runs on the calling thread until its source closes
// or the event loop has ended (posting fails).
#pragma once

#include <string>

#include "base/channel.h"
#include "session/session.h"
#include "main/ui_event.h"

namespace nimbra::shell {

void session_forwarder(base::Receiver<session::SessionEvent> events, const PostEvent& post);
void menu_forwarder(base::Receiver<std::string> clicks, const PostEvent& post);

// Detached threads running the loops above; nobody waits for them.
void start_session_forwarder(base::Receiver<session::SessionEvent> events, PostEvent post);
void start_menu_forwarder(base::Receiver<std::string> clicks, PostEvent post);

}  // namespace nimbra::shell
