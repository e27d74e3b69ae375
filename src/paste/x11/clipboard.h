// The CLIPBOARD selection on X11.
//
// X has no clipboard store: the program that last claimed the selection
// serves every paste itself. So the host keeps a dedicated thread with its
// own connection and an unmapped window that owns the selection and answers
// requests, for as long as it holds the text.
#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace nimbra::paste::x11 {

// Target names offered to other programs.
inline constexpr const char* PasswordHintTarget = "x-kde-passwordManagerHint";
inline constexpr const char* PasswordHintValue = "secret";

class ClipboardOwner {
 public:
  // Nothing when the display cannot be opened.
  static std::unique_ptr<ClipboardOwner> start(const char* display_name);
  ~ClipboardOwner();
  ClipboardOwner(const ClipboardOwner&) = delete;
  ClipboardOwner& operator=(const ClipboardOwner&) = delete;

  // Claims the selection with `text`; with `marker` the hint for clipboard
  // managers is offered too. Returns once the claim is confirmed and counted
  // in sequence(), or false. Any thread.
  bool set_text(std::string text, bool marker);

  // Counts every change of the selection's owner, ours included, that the
  // server made before this call. Any thread. The owner thread learns of
  // changes only through events, which a loaded machine may leave unread
  // for a while; so this first makes that thread complete a round trip and
  // handle what it brought, or a program that wrote just before the restore
  // would lose its text to ours.
  std::uint32_t sequence();

 private:
  ClipboardOwner() = default;
  void run();
  void handle(XEvent& event);
  void serve(const XSelectionRequestEvent& request);
  void continue_transfer(Window requestor, Atom property);
  void begin_claim();
  void finish_claim(bool ok);
  void serve_sync_requests();

  struct Claim {
    std::string text;
    bool marker = false;
    bool done = false;
    bool ok = false;
  };
  // A large text handed out in chunks, each after the requestor deleted the
  // previous one.
  struct Transfer {
    Window requestor;
    Atom property;
    Atom type;
    std::shared_ptr<const std::string> data;
    std::size_t offset = 0;
    std::chrono::steady_clock::time_point last_activity;
  };

  Display* display_ = nullptr;
  Window window_ = 0;
  int fixes_event_base_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint32_t> sequence_{0};

  std::mutex mutex_;
  std::condition_variable claimed_;
  std::shared_ptr<Claim> pending_;  // guarded by mutex_
  std::uint64_t syncs_wanted_ = 0;  // guarded by mutex_
  std::uint64_t syncs_done_ = 0;    // guarded by mutex_
  std::condition_variable synced_;

  // Owner-thread state.
  enum class ClaimStep { Idle, AwaitTimestamp, AwaitNotify } step_ = ClaimStep::Idle;
  std::shared_ptr<Claim> active_;  // guarded by mutex_ where shared with set_text
  std::chrono::steady_clock::time_point claim_started_;
  std::shared_ptr<const std::string> text_;
  bool marker_ = false;
  bool owned_ = false;
  Time owned_since_ = CurrentTime;
  std::size_t chunk_size_ = 0;
  std::vector<Transfer> transfers_;

  struct Atoms {
    Atom clipboard, targets, timestamp, multiple, utf8, text_plain_utf8, string, incr, atom, integer, hint,
        stamp_property;
  } atoms_{};
};

// Asks the selection's current owner for its text, through `display` and a
// window of the caller that receives the property. Handles incremental
// transfers. Nothing when no one owns the selection, it offers no text, or
// the owner does not answer before `timeout`. Bad bytes become U+FFFD.
std::optional<std::string> read_clipboard(Display* display, Window window, std::chrono::milliseconds timeout);

}  // namespace nimbra::paste::x11
