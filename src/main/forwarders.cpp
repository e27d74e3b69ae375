/*
 * Moves session events and menu click ids from their channels onto the event loop through post,
 * wrapping each one in a UiEvent. Each loop ends when receive yields nothing or when post returns
 * false. The start functions run a loop on a detached thread that owns both the receiver and post.
 */
#include "main/forwarders.h"

#include <thread>
#include <utility>

namespace nimbra::shell {

void session_forwarder(base::Receiver<session::SessionEvent> events, const PostEvent& post) {
  while (auto event = events.receive()) {
    if (!post(UiEvent{std::move(*event)})) return;
  }
}

void menu_forwarder(base::Receiver<std::string> clicks, const PostEvent& post) {
  while (auto id = clicks.receive()) {
    if (!post(UiEvent{MenuCommand{std::move(*id)}})) return;
  }
}

void start_session_forwarder(base::Receiver<session::SessionEvent> events, PostEvent post) {
  std::thread([events = std::move(events), post = std::move(post)]() mutable {
    session_forwarder(std::move(events), post);
  }).detach();
}

void start_menu_forwarder(base::Receiver<std::string> clicks, PostEvent post) {
  std::thread([clicks = std::move(clicks), post = std::move(post)]() mutable {
    menu_forwarder(std::move(clicks), post);
  }).detach();
}

}  // namespace nimbra::shell
