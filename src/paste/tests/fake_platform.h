// A PastePlatform that records what would have been typed, copied and
// waited, with a clipboard that other "programs" can be made to touch.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "paste/platform.h"

namespace nimbra::paste::testing {

class FakePlatform : public PastePlatform {
 public:
  // Configuration of the simulated desktop.
  std::optional<ProcessId> foreground;
  Elevation target_elevation = Elevation::No;
  Elevation own = Elevation::No;
  bool password = false;
  int open_failures = 0;  // the next this many opens fail; negative: all
  bool write_fails = false;
  std::function<void(std::uint32_t ms)> on_sleep;  // runs after each sleep is recorded

  // The clipboard as other programs see it.
  std::optional<std::string> clipboard;
  bool marker = false;
  std::uint32_t sequence = 100;
  bool is_open = false;
  bool unbalanced = false;  // an open while open, or a close while closed

  // What happened, in order.
  std::vector<std::string> events;
  std::uint64_t slept_ms = 0;
  bool record = true;  // the benchmark turns recording off

  // Another program replaces the clipboard content.
  void other_program_writes(std::string text) {
    clipboard = std::move(text);
    marker = false;
    ++sequence;
  }

  std::optional<ProcessId> foreground_process() override {
    log("foreground?");
    return foreground;
  }
  Elevation process_elevation(ProcessId) override { return target_elevation; }
  Elevation own_elevation() override { return own; }
  bool focused_is_password() override {
    log("password?");
    return password;
  }
  void inject_key(const KeyEvent& e) override {
    if (!record) return;
    char buf[48];
    std::snprintf(buf, sizeof buf, "key %02x %04x %x", e.virtual_key, e.scan, e.flags);
    events.emplace_back(buf);
  }
  bool open_clipboard() override {
    if (open_failures != 0) {
      if (open_failures > 0) --open_failures;
      log("open failed");
      return false;
    }
    if (is_open) unbalanced = true;
    is_open = true;
    log("open");
    return true;
  }
  void close_clipboard() override {
    if (!is_open) unbalanced = true;
    is_open = false;
    log("close");
  }
  std::optional<std::string> read_text() override {
    if (!is_open) unbalanced = true;
    log("read");
    return clipboard;
  }
  bool write_text(std::string_view utf8, bool with_marker) override {
    if (!is_open) unbalanced = true;
    if (write_fails) {
      log("write failed");
      // A failed write may leave the clipboard emptied, as on Windows.
      clipboard.reset();
      ++sequence;
      return false;
    }
    clipboard = std::string(utf8);
    marker = with_marker;
    ++sequence;
    log(std::string(with_marker ? "write marked " : "write plain ") + std::string(utf8));
    return true;
  }
  std::uint32_t clipboard_sequence() override { return sequence; }
  void sleep_ms(std::uint32_t ms) override {
    slept_ms += ms;
    log("sleep " + std::to_string(ms));
    if (on_sleep) on_sleep(ms);
  }

  // Only the key events.
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (const auto& e : events)
      if (e.rfind("key ", 0) == 0) out.push_back(e);
    return out;
  }
  bool saw(const std::string& event) const {
    for (const auto& e : events)
      if (e == event) return true;
    return false;
  }

 private:
  void log(std::string e) {
    if (record) events.push_back(std::move(e));
  }
};

}  // namespace nimbra::paste::testing
