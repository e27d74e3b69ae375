/*
 * Keeps each room's members in join order, plus a hold deadline for each expired room. admit
 * decides from both maps. join, leave and expire keep member_count_ equal to the sum of all member
 * lists. Rooms whose list empties are erased, so every stored list has at least one member.
 */
#include "relay/room_table.h"

#include <algorithm>

namespace nimbra::relay {

bool RoomTable::is_expired(const std::string& room, Clock::time_point now) const {
  auto it = expired_until_.find(room);
  // A hold applies only strictly before its deadline, matching prune, which drops it once now
  // reaches that time.
  return it != expired_until_.end() && now < it->second;
}

Admission RoomTable::admit(const std::string& room, const std::string& did, Clock::time_point now) const {
  if (is_expired(room, now)) return Admission::Expired;
  auto it = rooms_.find(room);
  // An absent room has no members, so it is full only when max_members_ is zero.
  if (it == rooms_.end()) return max_members_ == 0 ? Admission::Full : Admission::Ok;
  const auto& list = it->second;
  bool same_device = std::any_of(list.begin(), list.end(), [&](const Member& m) { return m.did == did; });
  // A returning device passes even at the limit, because join swaps out its old entry; with a
  // limit of 4 and 4 members, the room stays at 4.
  if (!same_device && list.size() >= max_members_) return Admission::Full;
  return Admission::Ok;
}

JoinOutcome RoomTable::join(const std::string& room, Member member, Clock::time_point now) {
  JoinOutcome out;
  out.status = admit(room, member.did, now);
  if (out.status != Admission::Ok) return out;
  auto& list = rooms_[room];
  auto old = std::find_if(list.begin(), list.end(), [&](const Member& m) { return m.did == member.did; });
  // The old entry is erased before the push, so the returning device moves to the back and the
  // count nets to zero.
  if (old != list.end()) {
    out.displaced = old->conn;
    list.erase(old);
    --member_count_;
  }
  list.push_back(std::move(member));
  ++member_count_;
  return out;
}

bool RoomTable::leave(const std::string& room, ConnId conn) {
  auto it = rooms_.find(room);
  if (it == rooms_.end()) return false;
  auto& list = it->second;
  auto m = std::find_if(list.begin(), list.end(), [&](const Member& x) { return x.conn == conn; });
  if (m == list.end()) return false;
  list.erase(m);
  --member_count_;
  if (list.empty()) rooms_.erase(it);
  return true;
}

std::vector<ConnId> RoomTable::expire(const std::string& room, Clock::time_point now) {
  std::vector<ConnId> out;
  // The hold is set even if the room has no members, so an unused name can be blocked as well.
  expired_until_[room] = now + expire_hold_;
  auto it = rooms_.find(room);
  if (it == rooms_.end()) return out;
  for (const auto& m : it->second) out.push_back(m.conn);
  member_count_ -= it->second.size();
  rooms_.erase(it);
  return out;
}

const std::vector<Member>* RoomTable::members(const std::string& room) const {
  auto it = rooms_.find(room);
  return it == rooms_.end() ? nullptr : &it->second;
}

const Member* RoomTable::find_cid(const std::string& room, std::string_view cid) const {
  auto* list = members(room);
  if (!list) return nullptr;
  for (const auto& m : *list)
    if (m.cid == cid) return &m;
  return nullptr;
}

void RoomTable::prune(Clock::time_point now) {
  std::erase_if(expired_until_, [now](const auto& kv) { return now >= kv.second; });
}

}  // namespace nimbra::relay
