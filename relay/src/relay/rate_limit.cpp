/*
 * Token buckets that refill continuously from caller-supplied times, a per-key table of them, and
 * per-address slot counts that go up on take and down on release.
 */
#include "relay/rate_limit.h"

#include <algorithm>

namespace nimbra::relay {

TokenBucket::TokenBucket(double capacity, double per_second, Clock::time_point now)
    : capacity_(capacity), per_second_(per_second), tokens_(capacity), stamp_(now) {}

double TokenBucket::level_at(Clock::time_point now) const {
  double elapsed = std::chrono::duration<double>(now - stamp_).count();
  if (elapsed < 0) elapsed = 0;  // a clock that stepped back must not drain the bucket
  // For example, with capacity 5, a rate of 2/s and 0.5 tokens, 1.5 s later the level is 0.5+3 =
  // 3.5.
  return std::min(capacity_, tokens_ + elapsed * per_second_);
}

bool TokenBucket::try_take(Clock::time_point now) {
  tokens_ = level_at(now);
  // The stamp only moves forward, so after a backward step the time up to the old stamp is not
  // counted twice.
  if (now > stamp_) stamp_ = now;
  if (tokens_ < 1.0) return false;
  tokens_ -= 1.0;
  return true;
}

bool TokenBucket::is_full(Clock::time_point now) const { return level_at(now) >= capacity_; }

bool KeyedLimiter::try_take(const std::string& key, Clock::time_point now) {
  auto it = buckets_.find(key);
  if (it == buckets_.end()) it = buckets_.emplace(key, TokenBucket(capacity_, per_second_, now)).first;
  return it->second.try_take(now);
}

void KeyedLimiter::prune(Clock::time_point now) {
  // A full bucket behaves exactly like the fresh one try_take would create, so dropping it changes
  // no outcome.
  std::erase_if(buckets_, [now](const auto& kv) { return kv.second.is_full(now); });
}

bool AddrSlots::try_take(const std::string& addr) {
  auto it = used_.find(addr);
  if (it == used_.end()) {
    // With per_addr 0 every take is refused.
    if (per_addr_ == 0) return false;
    used_.emplace(addr, 1);
    return true;
  }
  if (it->second >= per_addr_) return false;
  ++it->second;
  return true;
}

void AddrSlots::release(const std::string& addr) {
  auto it = used_.find(addr);
  if (it == used_.end()) return;
  // The entry is erased at zero, so addresses() counts only holders. A release for an unknown
  // address is ignored.
  if (--it->second == 0) used_.erase(it);
}

std::size_t AddrSlots::in_use(const std::string& addr) const {
  auto it = used_.find(addr);
  return it == used_.end() ? 0 : it->second;
}

}  // namespace nimbra::relay
