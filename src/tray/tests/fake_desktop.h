// A Desktop that records what the shell shows and answers dialogs from a
// script. Its loop runs posted events on the thread that calls run().
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "tray/desktop.h"

namespace nimbra::shell::testing {

class FakeDesktop : public Desktop {
 public:
  struct InputCall {
    std::string title, message, default_input;
  };
  struct MessageCall {
    std::string title, message, dialog_type, icon_type;
    int default_button;
  };

  // One channel serves the whole fake: poster() hands out copies of its sender, and run() drains
  // its receiver.
  FakeDesktop() {
    auto [sender, receiver] = base::make_channel<LoopEvent>();
    posted_ = std::move(sender);
    loop_ = std::move(receiver);
  }

  // Each poster holds its own copy of the sender, so any thread may post; the send's result goes
  // back to the caller.
  PostLoopEvent poster() override {
    return [sender = posted_](LoopEvent event) { return sender.send(std::move(event)); };
  }

  // Records the state even when tray_ok scripts a failure. Entries without an item stay in `menu`
  // but get no key in the maps.
  bool create_tray(std::span<const std::uint8_t> rgba, const std::vector<MenuEntry>& menu, std::string_view tooltip,
                   base::Sender<std::string> clicks) override {
    icon.assign(rgba.begin(), rgba.end());
    this->menu = menu;
    for (const MenuEntry& entry : menu) {
      if (!entry.item) continue;
      text[*entry.item] = entry.text;
      enabled[*entry.item] = entry.enabled;
      checked[*entry.item] = entry.checked;
    }
    this->tooltip = tooltip;
    // `tooltips` keeps every tooltip in order, the first one included.
    tooltips.push_back(std::string(tooltip));
    this->clicks = std::move(clicks);
    return tray_ok;
  }
  void set_item_text(MenuItem item, std::string_view value) override { text[item] = value; }
  void set_item_enabled(MenuItem item, bool value) override { enabled[item] = value; }
  void set_item_checked(MenuItem item, bool value) override { checked[item] = value; }
  void set_tooltip(std::string_view value) override {
    tooltip = value;
    tooltips.push_back(tooltip);
  }

  // Each call is recorded before it is answered; once the script runs out, the answer is a cancel.
  std::optional<std::string> input_box(std::string_view title, std::string_view message,
                                       std::string_view default_input) override {
    inputs.push_back({std::string(title), std::string(message), std::string(default_input)});
    if (input_answers.empty()) return std::nullopt;
    auto answer = input_answers.front();
    input_answers.pop_front();
    return answer;
  }
  int message_box(std::string_view title, std::string_view message, std::string_view dialog_type,
                  std::string_view icon_type, int default_button) override {
    messages.push_back({std::string(title), std::string(message), std::string(dialog_type),
                        std::string(icon_type), default_button});
    // An empty script answers 0.
    if (message_answers.empty()) return 0;
    const int answer = message_answers.front();
    message_answers.pop_front();
    return answer;
  }

  // A run that is not told to quit within `run_limit` ends by itself and
  // fails the test: the events it waited for never came.
  int run(std::function<void(LoopEvent)> handler) override {
    // Polls with try_receive and sleeps 200 µs when nothing is waiting. It stops on quit, on a
    // closed channel or at the deadline.
    const auto deadline = std::chrono::steady_clock::now() + run_limit;
    std::size_t handled = 0;
    while (!quit_status_) {
      auto event = loop_.try_receive();
      if (!event) {
        // A closed channel ends the run without a quit, so it returns -1.
        if (loop_.closed()) break;
        if (std::chrono::steady_clock::now() >= deadline) {
          ADD_FAILURE() << "FakeDesktop::run: no quit within " << run_limit.count() << " ms; " << handled
                        << " events handled, then none came";
          break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      // Copied first, because the handler takes the event by move and after_event still needs it.
      const LoopEvent seen = *event;
      handler(std::move(*event));
      ++handled;
      if (after_event) after_event(seen);
    }
    // -1 when the run ended without quit().
    return quit_status_.value_or(-1);
  }
  // Only sets the status. The run stops before the next event, after this handler and after_event
  // have both finished.
  void quit(int status) override { quit_status_ = status; }

  // What the shell made visible.
  std::vector<std::uint8_t> icon;
  std::vector<MenuEntry> menu;
  std::map<MenuItem, std::string> text;
  std::map<MenuItem, bool> enabled;
  std::map<MenuItem, bool> checked;
  std::string tooltip;
  std::vector<std::string> tooltips;
  // The sender the shell passed to create_tray; a test sends item ids on it to act as menu clicks.
  base::Sender<std::string> clicks;
  std::vector<InputCall> inputs;
  std::vector<MessageCall> messages;
  std::optional<int> quit_status() const { return quit_status_; }

  // Script.
  bool tray_ok = true;
  std::deque<std::optional<std::string>> input_answers;  // nothing = cancel
  std::deque<int> message_answers;
  // Runs on the loop's thread after each handled event, to script a run.
  std::function<void(const LoopEvent&)> after_event;
  std::chrono::milliseconds run_limit{std::chrono::seconds(10)};

 private:
  base::Sender<LoopEvent> posted_;
  base::Receiver<LoopEvent> loop_;
  std::optional<int> quit_status_;
};

}  // namespace nimbra::shell::testing
