// Helpers for driving GTK from tests: spin the default context and find
// windows and widgets the way a user would, by title and label.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tray/desktop.h"

namespace nimbra::shell::gtk::testing {

// Iterates the default main context until `done` or the time-out; true if done.
inline bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

// Answers every open dialog with "closed"; gives the titles it closed.
inline std::string close_dialogs() {
  std::string titles;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    if (!GTK_IS_DIALOG(l->data) || !gtk_widget_get_visible(GTK_WIDGET(l->data))) continue;
    const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
    titles += std::string(titles.empty() ? "" : ", ") + "'" + (t ? t : "") + "'";
    gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_DELETE_EVENT);
  }
  g_list_free(all);
  return titles;
}

// Ends a wait inside the GTK loop (a desktop's run, a dialog's nested loop)
// that outlives `limit`: fails the test saying what it waited for, closes
// every open dialog and runs `stop` (quitting a desktop, say). It keeps
// closing dialogs until dropped, as a handler may open another one.
class LoopGuard {
 public:
  LoopGuard(std::string what, std::chrono::milliseconds limit, std::function<void()> stop = {})
      : what_(std::move(what)), limit_(limit), deadline_(std::chrono::steady_clock::now() + limit),
        stop_(std::move(stop)) {
    source_ = g_timeout_add(50, &LoopGuard::tick, this);
  }
  ~LoopGuard() { g_source_remove(source_); }
  LoopGuard(const LoopGuard&) = delete;
  LoopGuard& operator=(const LoopGuard&) = delete;

  bool fired() const { return fired_; }

 private:
  static gboolean tick(gpointer data) {
    auto* self = static_cast<LoopGuard*>(data);
    if (std::chrono::steady_clock::now() < self->deadline_) return G_SOURCE_CONTINUE;
    const std::string closed = close_dialogs();
    if (!self->fired_) {
      self->fired_ = true;
      ADD_FAILURE() << "gave up after " << self->limit_.count() << " ms waiting for " << self->what_
                    << (closed.empty() ? "" : "; closed the dialog(s) " + closed);
      if (self->stop_) self->stop_();
    }
    return G_SOURCE_CONTINUE;
  }

  std::string what_;
  std::chrono::milliseconds limit_;
  std::chrono::steady_clock::time_point deadline_;
  std::function<void()> stop_;
  guint source_ = 0;
  bool fired_ = false;
};

inline GtkWindow* find_window(const std::string& title) {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
    if (t && title == t && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_WINDOW(l->data);
  }
  g_list_free(all);
  return found;
}

inline void collect(GtkWidget* w, std::vector<GtkWidget*>& out) {
  out.push_back(w);
  if (GTK_IS_MENU_ITEM(w)) {
    if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(w))) collect(sub, out);
  }
  if (GTK_IS_CONTAINER(w)) {
    GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
    for (GList* l = kids; l; l = l->next) collect(GTK_WIDGET(l->data), out);
    g_list_free(kids);
  }
}

inline std::vector<GtkWidget*> widgets_of(GtkWidget* root, GType type) {
  std::vector<GtkWidget*> all, out;
  collect(root, all);
  for (auto* w : all)
    if (G_TYPE_CHECK_INSTANCE_TYPE(w, type)) out.push_back(w);
  return out;
}

// The menu the shell builds, in its shape: status lines, commands, a check
// item, the method submenu.
inline std::vector<MenuEntry> host_like_menu() {
  using K = MenuEntry::Kind;
  return {
      {K::Plain, "", "starting\u2026", false, false, MenuItem::Status},
      {K::Plain, "", "", false, false, MenuItem::Code},
      {K::Separator, "", "", true, false, std::nullopt},
      {K::Plain, "pair", "Pair with a code\u2026", true, false, MenuItem::Pair},
      {K::Plain, "unpair", "Unpair", false, false, MenuItem::Unpair},
      {K::Check, "paste", "Paste at cursor", true, false, MenuItem::Paste},
      {K::SubmenuBegin, "", "Paste method", true, false, std::nullopt},
      {K::Check, "m-ctrlv", "Ctrl+V", true, true, MenuItem::MethodCtrlV},
      {K::Check, "m-unicode", "Type characters", true, false, MenuItem::MethodUnicode},
      {K::SubmenuEnd, "", "", true, false, std::nullopt},
      {K::Separator, "", "", true, false, std::nullopt},
      {K::Plain, "quit", "Quit", true, false, MenuItem::Quit},
  };
}

inline std::vector<std::uint8_t> test_icon() {
  std::vector<std::uint8_t> rgba(32 * 32 * 4);
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return rgba;
}

}  // namespace nimbra::shell::gtk::testing
