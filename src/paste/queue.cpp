/*
 * A mutex-guarded deque of texts, oldest at the front; every member takes the lock, so calls from
 * different threads run one at a time.
 */
#include "paste/queue.h"

#include <iterator>

namespace nimbra::paste {

void PasteQueue::push(std::string text) {
  std::lock_guard lock(mutex_);
  while (texts_.size() >= PasteQueueCap) texts_.pop_front();
  texts_.push_back(std::move(text));
}

std::vector<std::string> PasteQueue::take_all() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out(std::make_move_iterator(texts_.begin()), std::make_move_iterator(texts_.end()));
  texts_.clear();
  return out;
}

void PasteQueue::clear() {
  std::lock_guard lock(mutex_);
  texts_.clear();
}

std::size_t PasteQueue::size() const {
  std::lock_guard lock(mutex_);
  return texts_.size();
}

}  // namespace nimbra::paste
