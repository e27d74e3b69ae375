#pragma once
// Which connection sits in which room. Owned by the server's single I/O
// thread; connections are named by a number the server hands out, so this
// table never touches a socket.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "relay/rate_limit.h"

namespace nimbra::relay {

using ConnId = std::uint64_t;

struct Member {
  ConnId conn = 0;
  std::string cid;
  std::string did;
  std::string label;
};

enum class Admission { Ok, Full, Expired };

struct JoinOutcome {
  Admission status = Admission::Ok;
  // The earlier connection of the same device, already taken out of the room.
  std::optional<ConnId> displaced;
};

class RoomTable {
 public:
  RoomTable(std::size_t max_members, Clock::duration expire_hold)
      : max_members_(max_members), expire_hold_(expire_hold) {}

  // Whether a join would be let in, asked before the WebSocket handshake so
  // that a refusal can still be an HTTP status.
  [[nodiscard]] Admission admit(const std::string& room, const std::string& did, Clock::time_point now) const;

  // Adds the member; a member with the same did is displaced rather than
  // counted against the room size, since it is the same device coming back.
  [[nodiscard]] JoinOutcome join(const std::string& room, Member member, Clock::time_point now);

  // False when the connection was no longer a member (displaced, removed or
  // expired before it went away).
  bool leave(const std::string& room, ConnId conn);

  // Empties the room and refuses joins to it for the hold time. Returns the
  // connections that were members.
  std::vector<ConnId> expire(const std::string& room, Clock::time_point now);

  [[nodiscard]] const std::vector<Member>* members(const std::string& room) const;
  [[nodiscard]] const Member* find_cid(const std::string& room, std::string_view cid) const;

  // Forgets holds whose time is up.
  void prune(Clock::time_point now);

  [[nodiscard]] std::size_t room_count() const { return rooms_.size(); }
  [[nodiscard]] std::vector<std::string> room_names() const {
    std::vector<std::string> out;
    out.reserve(rooms_.size());
    for (const auto& [name, list] : rooms_) out.push_back(name);
    return out;
  }
  [[nodiscard]] std::size_t member_count() const { return member_count_; }

 private:
  bool is_expired(const std::string& room, Clock::time_point now) const;

  std::size_t max_members_;
  Clock::duration expire_hold_;
  std::size_t member_count_ = 0;
  // Members in the order they joined; rooms are small (a handful of devices).
  std::unordered_map<std::string, std::vector<Member>> rooms_;
  std::unordered_map<std::string, Clock::time_point> expired_until_;
};

}  // namespace nimbra::relay
