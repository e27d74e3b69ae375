#include "tray/linux/gtk_desktop.h"

#include <gtk/gtk.h>

#include <deque>
#include <mutex>
#include <utility>

#include "tray/dialogs.h"
#include "tray/linux/tray_backend.h"

namespace nimbra::shell::gtk {

// Shared with every poster, which may outlive the desktop; `desktop` is only
// read and written on the loop thread.
struct GtkDesktop::Inbox {
  std::mutex mutex;
  std::deque<LoopEvent> events;
  bool ended = false;
  bool wake_scheduled = false;
  GtkDesktop* desktop = nullptr;
};

namespace {

constexpr int MaxEventsPerWake = 64;

void schedule_wake_locked(const std::shared_ptr<GtkDesktop::Inbox>& inbox, GSourceFunc fn) {
  if (inbox->wake_scheduled) return;
  inbox->wake_scheduled = true;
  // g_idle_add_full is safe from any thread and wakes the default context.
  g_idle_add_full(
      G_PRIORITY_DEFAULT, fn, new std::shared_ptr<GtkDesktop::Inbox>(inbox),
      [](gpointer p) { delete static_cast<std::shared_ptr<GtkDesktop::Inbox>*>(p); });
}

}  // namespace

GtkDesktop::GtkDesktop() : inbox_(std::make_shared<Inbox>()) { inbox_->desktop = this; }

GtkDesktop::~GtkDesktop() {
  {
    std::lock_guard lock(inbox_->mutex);
    inbox_->ended = true;
    inbox_->events.clear();
  }
  inbox_->desktop = nullptr;
  tray_.reset();
  if (loop_) g_main_loop_unref(loop_);
}

PostLoopEvent GtkDesktop::poster() {
  return [inbox = inbox_](LoopEvent event) {
    std::lock_guard lock(inbox->mutex);
    if (inbox->ended) return false;
    inbox->events.push_back(std::move(event));
    schedule_wake_locked(inbox, reinterpret_cast<GSourceFunc>(&GtkDesktop::on_wake));
    return true;
  };
}

int GtkDesktop::on_wake(void* data) {
  auto inbox = *static_cast<std::shared_ptr<Inbox>*>(data);
  {
    std::lock_guard lock(inbox->mutex);
    inbox->wake_scheduled = false;
  }
  if (inbox->desktop) inbox->desktop->drain();
  return G_SOURCE_REMOVE;
}

void GtkDesktop::drain() {
  // Inside a handler (a dialog's nested loop) events stay queued: the
  // outer drain picks them up, in order, once the handler has returned.
  if (dispatching_ || !loop_ || quit_requested_) return;
  dispatching_ = true;
  for (int handled = 0; !quit_requested_; ++handled) {
    std::optional<LoopEvent> event;
    {
      std::lock_guard lock(inbox_->mutex);
      if (inbox_->events.empty()) break;
      // A flood of events must not starve redraws and D-Bus traffic: hand
      // the loop back now and then and carry on from a fresh wake-up.
      if (handled == MaxEventsPerWake) {
        schedule_wake_locked(inbox_, reinterpret_cast<GSourceFunc>(&GtkDesktop::on_wake));
        break;
      }
      event.emplace(std::move(inbox_->events.front()));
      inbox_->events.pop_front();
    }
    handler_(std::move(*event));
  }
  dispatching_ = false;
}

int GtkDesktop::run(std::function<void(LoopEvent)> handler) {
  handler_ = std::move(handler);
  if (!quit_requested_) {
    loop_ = g_main_loop_new(nullptr, FALSE);
    {
      // Events posted before the loop existed have nobody to wake yet.
      std::lock_guard lock(inbox_->mutex);
      if (!inbox_->events.empty()) schedule_wake_locked(inbox_, reinterpret_cast<GSourceFunc>(&GtkDesktop::on_wake));
    }
    g_main_loop_run(loop_);
  }
  {
    std::lock_guard lock(inbox_->mutex);
    inbox_->ended = true;
    inbox_->events.clear();
  }
  handler_ = nullptr;
  return status_;
}

void GtkDesktop::quit(int status) {
  status_ = status;
  quit_requested_ = true;
  {
    std::lock_guard lock(inbox_->mutex);
    inbox_->ended = true;
  }
  if (loop_) g_main_loop_quit(loop_);
}

bool GtkDesktop::create_tray(std::span<const std::uint8_t> rgba, const std::vector<MenuEntry>& menu,
                             std::string_view tooltip, base::Sender<std::string> clicks) {
  if (rgba.size() != IconBytes) return false;
  clicks_ = std::move(clicks);
  items_.clear();
  for (std::size_t i = 0; i < menu.size(); ++i)
    if (menu[i].item) items_[*menu[i].item] = i;
  // The backends call this on the loop thread, possibly inside a dialog's
  // nested loop; the channel queues the id for the forwarder either way.
  ClickFn on_click = [this](const std::string& id) { clicks_.send(id); };
  tray_ = make_sni_tray(rgba, menu, tooltip, on_click);
  tray_kind_ = TrayKind::StatusNotifier;
  if (!tray_) {
    tray_ = make_status_icon_tray(rgba, menu, tooltip, on_click);
    tray_kind_ = tray_ ? TrayKind::StatusIcon : TrayKind::None;
  }
  return tray_ != nullptr;
}

TrayBackend* GtkDesktop::backend_for(MenuItem item, std::size_t& index) {
  auto it = items_.find(item);
  if (!tray_ || it == items_.end()) return nullptr;
  index = it->second;
  return tray_.get();
}

void GtkDesktop::set_item_text(MenuItem item, std::string_view text) {
  std::size_t index;
  if (auto* tray = backend_for(item, index)) tray->set_text(index, text);
}

void GtkDesktop::set_item_enabled(MenuItem item, bool enabled) {
  std::size_t index;
  if (auto* tray = backend_for(item, index)) tray->set_enabled(index, enabled);
}

void GtkDesktop::set_item_checked(MenuItem item, bool checked) {
  std::size_t index;
  if (auto* tray = backend_for(item, index)) tray->set_checked(index, checked);
}

void GtkDesktop::set_tooltip(std::string_view text) {
  if (tray_) tray_->set_tooltip(text);
}

std::optional<std::string> GtkDesktop::input_box(std::string_view title, std::string_view message,
                                                 std::string_view default_input) {
  return run_input_box(title, message, default_input);
}

int GtkDesktop::message_box(std::string_view title, std::string_view message, std::string_view dialog_type,
                            std::string_view icon_type, int default_button) {
  return run_message_box(title, message, dialog_type, icon_type, default_button);
}

}  // namespace nimbra::shell::gtk
