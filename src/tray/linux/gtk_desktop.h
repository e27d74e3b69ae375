// The Linux desktop: a GTK3 main loop, a tray icon (StatusNotifierItem, or
// GtkStatusIcon where no watcher runs) and GTK dialogs.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>

#include "tray/desktop.h"

// Only a pointer to this type is held in loop_, so a forward declaration is enough and the GLib
// header can stay out.
typedef struct _GMainLoop GMainLoop;

namespace nimbra::shell::gtk {

class TrayBackend;

// StatusNotifier and StatusIcon name the two tray backends; tray_kind_ starts at None.
enum class TrayKind { None, StatusNotifier, StatusIcon };

// Construct on the main thread after gtk_init.
class GtkDesktop final : public Desktop {
 public:
  GtkDesktop();
  // The destructor is declared here and defined elsewhere because tray_ is a unique_ptr to
  // TrayBackend, which is only forward-declared in this header and must be a complete type where
  // it is deleted.
  ~GtkDesktop() override;
  // Copying is deleted: tray_ cannot be copied, and a copy would share the raw loop_ pointer.
  GtkDesktop(const GtkDesktop&) = delete;
  GtkDesktop& operator=(const GtkDesktop&) = delete;

  PostLoopEvent poster() override;

  bool create_tray(std::span<const std::uint8_t> rgba, const std::vector<MenuEntry>& menu, std::string_view tooltip,
                   base::Sender<std::string> clicks) override;
  void set_item_text(MenuItem item, std::string_view text) override;
  void set_item_enabled(MenuItem item, bool enabled) override;
  void set_item_checked(MenuItem item, bool checked) override;
  void set_tooltip(std::string_view text) override;

  std::optional<std::string> input_box(std::string_view title, std::string_view message,
                                       std::string_view default_input) override;
  int message_box(std::string_view title, std::string_view message, std::string_view dialog_type,
                  std::string_view icon_type, int default_button) override;

  int run(std::function<void(LoopEvent)> handler) override;
  void quit(int status) override;

  // Which kind of icon create_tray ended up with.
  TrayKind tray_kind() const { return tray_kind_; }

  struct Inbox;

 private:
  static int on_wake(void* data);
  void drain();
  // Returns a backend pointer and reports the entry's position through the index out-parameter,
  // the form that the backends' setters take.
  TrayBackend* backend_for(MenuItem item, std::size_t& index);

  std::shared_ptr<Inbox> inbox_;
  std::function<void(LoopEvent)> handler_;
  GMainLoop* loop_ = nullptr;
  bool dispatching_ = false;
  bool quit_requested_ = false;
  int status_ = 0;

  std::unique_ptr<TrayBackend> tray_;
  TrayKind tray_kind_ = TrayKind::None;
  // Maps the MenuItem handles of the Desktop interface to the std::size_t entry positions that the
  // tray backends' set_text, set_enabled and set_checked take.
  std::map<MenuItem, std::size_t> items_;
  base::Sender<std::string> clicks_;
};

}  // namespace nimbra::shell::gtk
