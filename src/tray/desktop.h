// The shell's narrow window onto the desktop: the event loop, the tray icon
// with its menu and tooltip, and the two dialogs. The portable shell logic
// talks only to this; each OS implements it once (linux/, win32/), and tests
// use a recording fake.
//
// The loop carries the shell's events without knowing their type, so this
// interface, and every desktop behind it, needs nothing of the session, the
// paste engine or the rest of the shell.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/channel.h"

namespace nimbra::shell {

// The items whose text, enabled state or check mark change after start-up.
enum class MenuItem { Status, Code, Pair, Unpair, Paste, MethodCtrlV, MethodUnicode, Quit };

struct MenuEntry {
  enum class Kind { Plain, Check, Separator, SubmenuBegin, SubmenuEnd };
  Kind kind = Kind::Plain;
  std::string id;    // what a click delivers; empty for status lines
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::optional<MenuItem> item;  // set for the items the shell changes later
};

// One event in the loop's queue: a value of the poster's choosing, handed
// back unchanged to the handler given to run(). Made only on purpose (the
// constructor is explicit), so a value of the wrong type cannot slip in.
class LoopEvent {
 public:
  LoopEvent() = default;
  template <class T>
    requires(!std::is_same_v<std::decay_t<T>, LoopEvent>)
  explicit LoopEvent(T&& value) : value_(std::forward<T>(value)) {}

  // The value when it is a T, else nothing.
  template <class T>
  T* get() {
    return std::any_cast<T>(&value_);
  }
  template <class T>
  const T* get() const {
    return std::any_cast<T>(&value_);
  }

 private:
  std::any value_;
};

// Posts an event into the event loop from any thread, in call order per
// thread; false once the loop has ended (the event is dropped).
using PostLoopEvent = std::function<bool(LoopEvent)>;

class Desktop {
 public:
  virtual ~Desktop() = default;

  // Any thread.
  virtual PostLoopEvent poster() = 0;

  // Event-loop thread only, from here on.
  // Builds the tray icon (32x32 RGBA, rows top to bottom) with the menu and
  // tooltip. A click on an enabled item sends its id on `clicks` (a check
  // item flips its mark first). False when no icon could be shown.
  virtual bool create_tray(std::span<const std::uint8_t> rgba, const std::vector<MenuEntry>& menu,
                           std::string_view tooltip, base::Sender<std::string> clicks) = 0;
  virtual void set_item_text(MenuItem item, std::string_view text) = 0;
  virtual void set_item_enabled(MenuItem item, bool enabled) = 0;
  virtual void set_item_checked(MenuItem item, bool checked) = 0;
  virtual void set_tooltip(std::string_view text) = 0;

  // Modal dialogs with the contracts of tinyfd_inputBox / tinyfd_messageBox:
  // input_box gives nothing when cancelled; message_box gives 1 for "Yes",
  // 0 otherwise. Events posted while a dialog is open wait, in order, until
  // the handler that opened it has returned.
  virtual std::optional<std::string> input_box(std::string_view title, std::string_view message,
                                               std::string_view default_input) = 0;
  virtual int message_box(std::string_view title, std::string_view message, std::string_view dialog_type,
                          std::string_view icon_type, int default_button) = 0;

  // Runs the loop, calling `handler` for every posted event, never
  // re-entering it; returns the status given to quit().
  virtual int run(std::function<void(LoopEvent)> handler) = 0;
  virtual void quit(int status) = 0;
};

}  // namespace nimbra::shell
