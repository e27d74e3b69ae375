// PastePlatform on an X11 desktop.
//
// Thread rule: create and use on the paste worker only. The selection owner
// runs a thread of its own behind it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "paste/platform.h"

namespace nimbra::paste::x11 {

struct X11Options {
  std::optional<std::string> display;  // default: $DISPLAY
  // How long a typed character's keycode keeps its symbol after release.
  // A window translates the key when it handles it, which on a loaded
  // machine can be long after we sent it; 10 ms lost characters there.
  std::chrono::milliseconds key_settle{1000};
  std::chrono::milliseconds read_timeout{1000};
  std::chrono::milliseconds accessibility_budget{400};
};

// Connects on first use and again after a failed attempt, so a host
// started before the desktop catches up once it is there.
std::unique_ptr<PastePlatform> make_x11_platform(X11Options options = {});

}  // namespace nimbra::paste::x11
