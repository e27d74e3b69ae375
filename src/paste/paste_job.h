// Messages between the event loop and the paste worker.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nimbra::paste {

enum class PasteMethod : bool { CtrlV = false, Unicode = true };

// "unicode" (exactly) selects typing; every other value Ctrl+V.
inline PasteMethod method_from_setting(std::string_view value) {
  return value == "unicode" ? PasteMethod::Unicode : PasteMethod::CtrlV;
}

struct Single {
  std::string text;
  bool paste = true;  // false: only place on the clipboard
  PasteMethod method = PasteMethod::CtrlV;
};

struct Batch {
  std::vector<std::string> texts;  // oldest first
  PasteMethod method = PasteMethod::CtrlV;
};

using PasteJob = std::variant<Single, Batch>;

// What the worker posts back: PasteResult after every Single (with its
// outcome text, a static string), QueuedPasted after every Batch.
struct WorkerReport {
  enum class Kind { PasteResult, QueuedPasted };
  Kind kind = Kind::PasteResult;
  std::string_view outcome;  // static storage
};

// Posts a report into the event loop; false once the loop has ended.
using PostReport = std::function<bool(WorkerReport)>;

}  // namespace nimbra::paste
