// Keyboard injection through XTest.
//
// Events arrive in the Windows shape (virtual key or UTF-16 unit, down or
// up) and are translated here. X has no "type this character" request, so a
// character is typed by binding a keycode that carries no symbols to its
// keysym for the length of one press.
#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <vector>

#include "paste/platform.h"

namespace nimbra::paste::x11 {

class KeyInjector {
 public:
  // `settle`: how long clients get to pick up a changed keyboard mapping
  // before the key arrives, and to translate the key before the mapping is
  // put back.
  KeyInjector(Display* display, std::chrono::milliseconds settle);
  ~KeyInjector();

  void inject(const KeyEvent& event);

  // Gives the borrowed keycodes their symbols back. Called at the end of a
  // run of typed characters; inject() binds again as needed.
  void restore_mapping();

 private:
  using Clock = std::chrono::steady_clock;
  // A keycode borrowed for typing. Several take turns so that a keycode is
  // rebound only long after the client translated its last press.
  struct Slot {
    KeyCode code = 0;
    std::vector<KeySym> original;  // empty: the keycode had no symbols
    KeySym bound = NoSymbol;
    Clock::time_point released;
  };

  void press_character(char32_t cp);
  void release_character();
  void find_slots();
  void wait_settled(const Slot& slot);
  void set_mapping(Slot& slot, KeySym sym);

  Display* display_;
  std::chrono::milliseconds settle_;
  char16_t pending_high_ = 0;  // first half of a surrogate pair seen
  Slot* down_ = nullptr;
  std::vector<Slot> slots_;
  bool slots_searched_ = false;
  std::size_t next_slot_ = 0;
  int syms_per_code_ = 0;
};

// The keysym that stands for a Unicode character.
KeySym keysym_for(char32_t cp);

}  // namespace nimbra::paste::x11
