// Forwards to a real backend and hands every wait to a hook: lets a test
// act during a wait, or a benchmark skip the fixed waits.
#pragma once

#include <functional>
#include <utility>

#include "paste/platform.h"

namespace nimbra::paste::testing {

class ForwardingPlatform : public PastePlatform {
 public:
  ForwardingPlatform(PastePlatform& real, std::function<void(std::uint32_t)> on_sleep)
      : real_(real), on_sleep_(std::move(on_sleep)) {}
  std::optional<ProcessId> foreground_process() override { return real_.foreground_process(); }
  Elevation process_elevation(ProcessId pid) override { return real_.process_elevation(pid); }
  Elevation own_elevation() override { return real_.own_elevation(); }
  bool focused_is_password() override { return real_.focused_is_password(); }
  void inject_key(const KeyEvent& e) override { real_.inject_key(e); }
  bool open_clipboard() override { return real_.open_clipboard(); }
  void close_clipboard() override { real_.close_clipboard(); }
  std::optional<std::string> read_text() override { return real_.read_text(); }
  bool write_text(std::string_view t, bool m) override { return real_.write_text(t, m); }
  std::uint32_t clipboard_sequence() override { return real_.clipboard_sequence(); }
  void sleep_ms(std::uint32_t ms) override { on_sleep_(ms); }

 private:
  PastePlatform& real_;
  std::function<void(std::uint32_t)> on_sleep_;
};

}  // namespace nimbra::paste::testing
