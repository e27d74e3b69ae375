#pragma once
// The first-in first-out queue behind each member's writes: one circular
// buffer whose slots are released as they are taken. A member that always
// keeps a small backlog therefore costs its backlog, not every message that
// ever passed through, and an idle member holds no buffer at all.

#include <cstddef>
#include <memory>
#include <utility>

namespace nimbra::relay {

template <class T>
class RingQueue {
 public:
  [[nodiscard]] bool empty() const { return size_ == 0; }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] std::size_t capacity() const { return cap_; }

  void push_back(T item) {
    if (size_ == cap_) grow();
    slots_[(head_ + size_) & (cap_ - 1)] = std::move(item);
    ++size_;
  }

  // The i-th item from the front; precondition: i < size().
  T& operator[](std::size_t i) { return slots_[(head_ + i) & (cap_ - 1)]; }
  // Precondition: not empty.
  T pop_front() {
    T out = std::move(slots_[head_]);
    slots_[head_] = T{};
    head_ = (head_ + 1) & (cap_ - 1);
    if (--size_ == 0) {
      head_ = 0;
      // A burst must not pin its buffer once it drained.
      if (cap_ > KeepCapacity) clear();
    }
    return out;
  }

  void clear() {
    slots_.reset();
    cap_ = head_ = size_ = 0;
  }

 private:
  static constexpr std::size_t KeepCapacity = 16;

  void grow() {
    // Powers of two, so wrapping is a mask; one slot first, since most
    // members only ever have one write waiting.
    std::size_t cap = cap_ == 0 ? 1 : cap_ * 2;
    auto slots = std::make_unique<T[]>(cap);
    for (std::size_t i = 0; i < size_; ++i) slots[i] = std::move(slots_[(head_ + i) & (cap_ - 1)]);
    slots_ = std::move(slots);
    cap_ = cap;
    head_ = 0;
  }

  std::unique_ptr<T[]> slots_;
  std::size_t cap_ = 0;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace nimbra::relay
