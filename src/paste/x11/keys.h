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

 private:
  void press_character(char32_t cp);
  void release_character();
  KeyCode spare_keycode();

  Display* display_;
  std::chrono::milliseconds settle_;
  char16_t pending_high_ = 0;  // first half of a surrogate pair seen
  bool character_down_ = false;
  KeyCode spare_ = 0;
  bool spare_searched_ = false;
  std::vector<KeySym> spare_original_;  // what the borrowed keycode held
  int syms_per_code_ = 0;
};

// The keysym that stands for a Unicode character.
KeySym keysym_for(char32_t cp);

}  // namespace nimbra::paste::x11
