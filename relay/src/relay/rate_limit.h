#pragma once
// Token buckets. The caller passes the current time, so tests drive the
// clock instead of sleeping.

#include <chrono>
#include <cstddef>
#include <string>
#include <mutex>
#include <unordered_map>

namespace nimbra::relay {

using Clock = std::chrono::steady_clock;

class TokenBucket {
 public:
  // capacity tokens at most; refills at `per_second`; starts full.
  TokenBucket(double capacity, double per_second, Clock::time_point now);

  // Takes one token if there is one.
  [[nodiscard]] bool try_take(Clock::time_point now);
  // True once the bucket has refilled completely, i.e. it carries no memory
  // of past use and may be forgotten.
  [[nodiscard]] bool is_full(Clock::time_point now) const;

 private:
  double level_at(Clock::time_point now) const;

  double capacity_;
  double per_second_;
  double tokens_;
  Clock::time_point stamp_;
};

// One bucket per key (client address, room), created full on first use.
class KeyedLimiter {
 public:
  KeyedLimiter(double capacity, double per_second) : capacity_(capacity), per_second_(per_second) {}

  [[nodiscard]] bool try_take(const std::string& key, Clock::time_point now);
  // Drops buckets that are full again so the table does not grow with every
  // address ever seen.
  void prune(Clock::time_point now);
  [[nodiscard]] std::size_t size() const { return buckets_.size(); }

 private:
  double capacity_;
  double per_second_;
  std::unordered_map<std::string, TokenBucket> buckets_;
};

// A KeyedLimiter the event loops of one relay share, so that a budget per
// client address holds however the address's joins spread over the loops.
// Only joins take this lock, never forwarding.
class SharedKeyedLimiter {
 public:
  SharedKeyedLimiter(double capacity, double per_second) : limiter_(capacity, per_second) {}
  [[nodiscard]] bool try_take(const std::string& key, Clock::time_point now) {
    std::lock_guard lock(mu_);
    return limiter_.try_take(key, now);
  }
  void prune(Clock::time_point now) {
    std::lock_guard lock(mu_);
    limiter_.prune(now);
  }

 private:
  std::mutex mu_;
  KeyedLimiter limiter_;
};

// Connections per address that are still in their handshake. Each holds a
// descriptor until it finishes or times out, so without a cap one address
// could open enough of them to leave no descriptor for anyone's join.
class AddrSlots {
 public:
  explicit AddrSlots(std::size_t per_addr) : per_addr_(per_addr) {}

  // Takes a slot for `addr` if it has one left.
  [[nodiscard]] bool try_take(const std::string& addr);
  void release(const std::string& addr);
  [[nodiscard]] std::size_t in_use(const std::string& addr) const;
  // Addresses holding a slot; an address whose last slot was released is
  // forgotten.
  [[nodiscard]] std::size_t addresses() const { return used_.size(); }

 private:
  std::size_t per_addr_;
  std::unordered_map<std::string, std::size_t> used_;
};

}  // namespace nimbra::relay
