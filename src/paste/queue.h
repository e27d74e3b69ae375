// paste_queue: texts held while pasting is switched off, oldest first.
//
// Thread rule: any thread; the event loop appends and takes, the tooltip
// code reads the length.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace nimbra::paste {

// A long time with pasting off costs at most this many stored texts.
inline constexpr std::size_t PasteQueueCap = 50;

class PasteQueue {
 public:
  // Drops the oldest text first when the queue is full.
  void push(std::string text);
  // Everything, oldest first; the queue is left empty.
  std::vector<std::string> take_all();
  void clear();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> texts_;
};

}  // namespace nimbra::paste
