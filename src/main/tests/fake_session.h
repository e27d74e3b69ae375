// Sessions that record what the shell does with them, and give the test
// the events sender each one was handed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "main/shell.h"

namespace nimbra::shell::testing {

struct FakeSessions {
  struct Spawned {
    std::uint64_t id;
    std::string code, did, label, relay_url;
    base::Sender<session::SessionEvent> events;
  };
  std::vector<Spawned> spawned;
  std::vector<std::string> journal;  // "spawn 1", "leave 1", "drop 1" in order
  std::uint64_t next_id = 101;
  std::function<void(Spawned&)> on_spawn;  // runs inside the spawn call

  SpawnSession spawner() {
    return [this](std::string code, std::string did, std::string label, std::string relay_url,
                  base::Sender<session::SessionEvent> events) -> std::unique_ptr<SessionHandle> {
      const std::uint64_t id = next_id++;
      spawned.push_back({id, std::move(code), std::move(did), std::move(label), std::move(relay_url),
                         std::move(events)});
      journal.push_back("spawn " + std::to_string(id));
      if (on_spawn) on_spawn(spawned.back());
      return std::make_unique<Handle>(id, journal);
    };
  }

 private:
  class Handle final : public SessionHandle {
   public:
    Handle(std::uint64_t id, std::vector<std::string>& journal) : id_(id), journal_(journal) {}
    ~Handle() override { journal_.push_back("drop " + std::to_string(id_)); }
    std::uint64_t id() const override { return id_; }
    void leave() override { journal_.push_back("leave " + std::to_string(id_)); }

   private:
    std::uint64_t id_;
    std::vector<std::string>& journal_;
  };
};

}  // namespace nimbra::shell::testing
