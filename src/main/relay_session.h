// Starts the shell's sessions on the relay session runtime. Header-only so
// the portable shell library does not need the networking code; the program
// that links both includes this.
#pragma once

#include <memory>
#include <utility>

#include "main/shell.h"
#include "session/session.h"

namespace nimbra::shell {

class RelaySession final : public SessionHandle {
 public:
  explicit RelaySession(session::CommandSender sender) : id_(sender.session()), sender_(std::move(sender)) {}
  std::uint64_t id() const override { return id_; }
  void leave() override {
    sender_.send(session::SessionCommand{session::SessionCommand::Kind::Leave});
    sender_.reset();
  }

 private:
  std::uint64_t id_;
  session::CommandSender sender_;
};

// `runtime` must outlive every session started through the result.
inline SpawnSession relay_session_spawner(session::Runtime& runtime) {
  return [&runtime](std::string code, std::string did, std::string label, std::string relay_url,
                    base::Sender<session::SessionEvent> events) -> std::unique_ptr<SessionHandle> {
    return std::make_unique<RelaySession>(session::spawn_session(runtime, std::move(code), std::move(did),
                                                                 std::move(label), std::move(relay_url),
                                                                 std::move(events)));
  };
}

}  // namespace nimbra::shell
