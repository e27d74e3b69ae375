#include "paste/x11/keys.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <thread>

namespace nimbra::paste::x11 {

namespace {
constexpr std::size_t MaxSlots = 32;
}  // namespace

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
  if (down_) release_character();
  restore_mapping();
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
      if (down_) release_character();
      press_character(cp);
    } else if (down_) {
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

void KeyInjector::find_slots() {
  if (slots_searched_) return;
  slots_searched_ = true;
  int min_code = 0, max_code = 0;
  XDisplayKeycodes(display_, &min_code, &max_code);
  int per = 0;
  KeySym* map = XGetKeyboardMapping(display_, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per);
  if (!map) return;
  syms_per_code_ = per;
  // Highest first: the low keycodes are the ones real keyboards use. Many
  // slots, so that a busy window that handles its keys late still finds
  // each keycode bound as it was when pressed: a slot is rebound only after
  // it has settled, and most texts never need to rebind one at all.
  for (int code = max_code; code >= min_code && slots_.size() < MaxSlots; --code) {
    bool empty = true;
    for (int i = 0; i < per; ++i)
      if (map[(code - min_code) * per + i] != NoSymbol) empty = false;
    if (empty) slots_.push_back(Slot{static_cast<KeyCode>(code), {}, NoSymbol, {}});
  }
  if (slots_.empty()) {
    // No free keycode: borrow the last one and give its symbols back after.
    const KeySym* first = map + (max_code - min_code) * per;
    slots_.push_back(Slot{static_cast<KeyCode>(max_code), std::vector<KeySym>(first, first + per), NoSymbol, {}});
  }
  XFree(map);
}

// Clients look a keysym up when they handle the key event, so a keycode's
// mapping must hold until they have handled its last press.
void KeyInjector::wait_settled(const Slot& slot) {
  const auto ready = slot.released + settle_;
  const auto now = Clock::now();
  if (now < ready) std::this_thread::sleep_for(ready - now);
}

void KeyInjector::set_mapping(Slot& slot, KeySym sym) {
  wait_settled(slot);
  if (sym == NoSymbol && !slot.original.empty()) {
    XChangeKeyboardMapping(display_, slot.code, syms_per_code_, slot.original.data(), 1);
  } else {
    // Every level holds the symbol so that a held Shift changes nothing.
    KeySym syms[2] = {sym, sym};
    XChangeKeyboardMapping(display_, slot.code, 2, syms, 1);
  }
  // The new mapping reaches every client before the key that follows.
  XSync(display_, False);
  slot.bound = sym;
}

void KeyInjector::press_character(char32_t cp) {
  find_slots();
  if (slots_.empty()) return;
  const KeySym sym = keysym_for(cp);
  Slot* slot = nullptr;
  for (auto& s : slots_)
    if (s.bound == sym) slot = &s;
  if (!slot) {
    slot = &slots_[next_slot_];
    next_slot_ = (next_slot_ + 1) % slots_.size();
    set_mapping(*slot, sym);
  }
  XTestFakeKeyEvent(display_, slot->code, True, CurrentTime);
  XSync(display_, False);
  down_ = slot;
}

void KeyInjector::release_character() {
  Slot* slot = down_;
  down_ = nullptr;
  XTestFakeKeyEvent(display_, slot->code, False, CurrentTime);
  XSync(display_, False);
  slot->released = Clock::now();
}

void KeyInjector::restore_mapping() {
  for (auto& slot : slots_)
    if (slot.bound != NoSymbol && &slot != down_) set_mapping(slot, NoSymbol);
}

}  // namespace nimbra::paste::x11
