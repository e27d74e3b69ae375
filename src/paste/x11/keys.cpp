#include "paste/x11/keys.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <thread>

namespace nimbra::paste::x11 {

KeySym keysym_for(char32_t cp) {
  // The Latin-1 keysyms equal their code points only for printable
  // characters; control characters have function keysyms or none.
  switch (cp) {
    case 0x08: return XK_BackSpace;
    case 0x09: return XK_Tab;
    case 0x1B: return XK_Escape;
    case 0x7F: return XK_Delete;
    default: break;
  }
  if ((cp >= 0x20 && cp < 0x7F) || (cp >= 0xA0 && cp < 0x100)) return cp;
  return 0x1000000 + cp;
}

KeyInjector::KeyInjector(Display* display, std::chrono::milliseconds settle) : display_(display), settle_(settle) {}

KeyInjector::~KeyInjector() {
  if (character_down_) release_character();
}

void KeyInjector::inject(const KeyEvent& event) {
  const bool up = (event.flags & KeyUp) != 0;
  if (event.flags & KeyUnicode) {
    const char16_t unit = event.scan;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // The pair is typed as one character once its second half arrives.
      if (!up) pending_high_ = unit;
      return;
    }
    if (!up) {
      char32_t cp = unit;
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        cp = pending_high_ ? 0x10000 + ((char32_t(pending_high_) - 0xD800) << 10) + (unit - 0xDC00) : 0xFFFD;
      } else if (pending_high_) {
        press_character(0xFFFD);
        release_character();
      }
      pending_high_ = 0;
      if (character_down_) release_character();
      press_character(cp);
    } else if (character_down_) {
      release_character();
    }
    return;
  }

  KeySym sym = NoSymbol;
  switch (event.virtual_key) {
    case VkControl: sym = XK_Control_L; break;
    case VkV: sym = XK_v; break;
    case VkReturn: sym = XK_Return; break;
    default: return;
  }
  const KeyCode code = XKeysymToKeycode(display_, sym);
  if (code == 0) return;
  XTestFakeKeyEvent(display_, code, up ? False : True, CurrentTime);
  XSync(display_, False);
}

KeyCode KeyInjector::spare_keycode() {
  if (spare_searched_) return spare_;
  spare_searched_ = true;
  int min_code = 0, max_code = 0;
  XDisplayKeycodes(display_, &min_code, &max_code);
  int per = 0;
  KeySym* map = XGetKeyboardMapping(display_, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per);
  if (!map) return 0;
  syms_per_code_ = per;
  // Highest first: the low keycodes are the ones real keyboards use.
  for (int code = max_code; code >= min_code && spare_ == 0; --code) {
    bool empty = true;
    for (int i = 0; i < per; ++i)
      if (map[(code - min_code) * per + i] != NoSymbol) empty = false;
    if (empty) spare_ = static_cast<KeyCode>(code);
  }
  if (spare_ == 0) {
    // No free keycode: borrow the last one and give its symbols back after.
    spare_ = static_cast<KeyCode>(max_code);
    spare_original_.assign(map + (max_code - min_code) * per, map + (max_code - min_code + 1) * per);
  }
  XFree(map);
  return spare_;
}

void KeyInjector::press_character(char32_t cp) {
  const KeyCode code = spare_keycode();
  if (code == 0) return;
  // Every level holds the symbol so that a held Shift changes nothing.
  KeySym syms[2] = {keysym_for(cp), keysym_for(cp)};
  XChangeKeyboardMapping(display_, code, 2, syms, 1);
  XSync(display_, False);
  std::this_thread::sleep_for(settle_);
  XTestFakeKeyEvent(display_, code, True, CurrentTime);
  XSync(display_, False);
  character_down_ = true;
}

void KeyInjector::release_character() {
  character_down_ = false;
  const KeyCode code = spare_keycode();
  if (code == 0) return;
  XTestFakeKeyEvent(display_, code, False, CurrentTime);
  XSync(display_, False);
  // Clients look the keysym up when they handle the event, so the mapping
  // must hold until they have.
  std::this_thread::sleep_for(settle_);
  if (spare_original_.empty()) {
    KeySym none[2] = {NoSymbol, NoSymbol};
    XChangeKeyboardMapping(display_, code, 2, none, 1);
  } else {
    XChangeKeyboardMapping(display_, code, syms_per_code_, spare_original_.data(), 1);
  }
  XSync(display_, False);
}

}  // namespace nimbra::paste::x11
