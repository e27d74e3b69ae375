// XEmbed tray icon for sessions without a StatusNotifierWatcher (plain X11
// window managers with a system tray). GtkStatusIcon is deprecated but is
// the only XEmbed tray GTK3 offers.
#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <vector>

#include "tray/linux/tray_backend.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace nimbra::shell::gtk {

namespace {

// Shows the pixbuf as a GtkStatusIcon and mirrors the entries in a GtkMenu that pops up on the
// icon's popup-menu signal; start must run before any setter, since set_tooltip uses icon_
// unchecked.
class StatusIconTray final : public TrayBackend {
 public:
  StatusIconTray(const std::vector<MenuEntry>& menu, ClickFn on_click)
      : entries_(menu), on_click_(std::move(on_click)) {}

  // The icon is hidden before its reference is dropped, then the menu is destroyed.
  ~StatusIconTray() override {
    if (icon_) {
      gtk_status_icon_set_visible(icon_, FALSE);
      g_object_unref(icon_);
    }
    if (menu_) gtk_widget_destroy(menu_);
  }

  // rgba must hold IconSize by IconSize pixels at four bytes each, with no row padding (rowstride
  // IconSize * 4); make_status_icon_tray checks the size before calling.
  bool start(std::span<const std::uint8_t> rgba, std::string_view tooltip) {
    // The pixbuf keeps its own copy, so the caller's buffer may go away.
    GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, IconSize, IconSize, IconSize * 4);
    g_bytes_unref(bytes);
    if (!pixbuf) return false;
    icon_ = gtk_status_icon_new_from_pixbuf(pixbuf);
    g_object_unref(pixbuf);
    if (!icon_) return false;
    gtk_status_icon_set_title(icon_, "Nimbra");
    gtk_status_icon_set_tooltip_text(icon_, std::string(tooltip).c_str());
    build_menu();
    // Right button only; left clicks and double clicks do nothing.
    g_signal_connect(icon_, "popup-menu", G_CALLBACK(&StatusIconTray::on_popup), this);
    gtk_status_icon_set_visible(icon_, TRUE);
    return true;
  }

  // Unlike SniTray these setters leave entries_ alone, so the widgets alone hold the current
  // label, sensitivity and check state.
  void set_text(std::size_t index, std::string_view text) override {
    if (index >= widgets_.size() || !widgets_[index]) return;
    gtk_menu_item_set_label(GTK_MENU_ITEM(widgets_[index]), std::string(text).c_str());
  }

  void set_enabled(std::size_t index, bool enabled) override {
    if (index >= widgets_.size() || !widgets_[index]) return;
    gtk_widget_set_sensitive(widgets_[index], enabled);
  }

  void set_checked(std::size_t index, bool checked) override {
    // Separators, plain items and submenu items fail the check-item test and are skipped.
    if (index >= widgets_.size() || !widgets_[index] || !GTK_IS_CHECK_MENU_ITEM(widgets_[index])) return;
    // set_active emits "activate" when the state changes; that is not a click.
    setting_ = true;
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widgets_[index]), checked);
    setting_ = false;
  }

  void set_tooltip(std::string_view text) override {
    gtk_status_icon_set_tooltip_text(icon_, std::string(text).c_str());
  }

 private:
  struct ClickTarget {
    StatusIconTray* tray;
    std::size_t index;
  };

  // Same parent stack as SniTray, but each submenu is a separate GtkMenu attached to its item.
  // SubmenuEnd gets no widget, and only Plain and Check entries with a non-empty id get a handler.
  // menu_ has no parent, so its floating reference is sunk to keep it owned here.
  void build_menu() {
    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    std::vector<GtkWidget*> parents{menu_};
    widgets_.assign(entries_.size(), nullptr);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const MenuEntry& e = entries_[i];
      GtkWidget* w = nullptr;
      switch (e.kind) {
        case MenuEntry::Kind::SubmenuEnd:
          if (parents.size() > 1) parents.pop_back();
          continue;
        case MenuEntry::Kind::Separator:
          w = gtk_separator_menu_item_new();
          break;
        case MenuEntry::Kind::Check:
          w = gtk_check_menu_item_new_with_label(e.text.c_str());
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), e.checked);
          break;
        case MenuEntry::Kind::Plain:
        case MenuEntry::Kind::SubmenuBegin:
          w = gtk_menu_item_new_with_label(e.text.c_str());
          break;
      }
      gtk_widget_set_sensitive(w, e.enabled);
      gtk_menu_shell_append(GTK_MENU_SHELL(parents.back()), w);
      gtk_widget_show(w);
      widgets_[i] = w;
      if (e.kind == MenuEntry::Kind::SubmenuBegin) {
        GtkWidget* sub = gtk_menu_new();
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), sub);
        parents.push_back(sub);
      } else if ((e.kind == MenuEntry::Kind::Plain || e.kind == MenuEntry::Kind::Check) && !e.id.empty()) {
        targets_.push_back(std::make_unique<ClickTarget>(ClickTarget{this, i}));
        g_signal_connect(w, "activate", G_CALLBACK(&StatusIconTray::on_activate), targets_.back().get());
      }
    }
  }

  // Activations raised while setting_ is true come from set_checked, not from the user, and are
  // dropped.
  static void on_activate(GtkMenuItem*, gpointer data) {
    auto* target = static_cast<ClickTarget*>(data);
    if (target->tray->setting_) return;
    // GTK has already flipped a check item's mark by now.
    target->tray->on_click_(target->tray->entries_[target->index].id);
  }

  // gtk_status_icon_position_menu places the menu beside the icon, with the signal's button and
  // time passed on to the popup.
  static void on_popup(GtkStatusIcon* icon, guint button, guint time, gpointer data) {
    auto* self = static_cast<StatusIconTray*>(data);
    gtk_menu_popup(GTK_MENU(self->menu_), nullptr, nullptr, gtk_status_icon_position_menu, icon, button, time);
  }

  std::vector<MenuEntry> entries_;
  ClickFn on_click_;
  GtkStatusIcon* icon_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::vector<GtkWidget*> widgets_;
  std::vector<std::unique_ptr<ClickTarget>> targets_;
  // True only for the duration of gtk_check_menu_item_set_active inside set_checked.
  bool setting_ = false;
};

}  // namespace

std::unique_ptr<TrayBackend> make_status_icon_tray(std::span<const std::uint8_t> rgba,
                                                   const std::vector<MenuEntry>& menu, std::string_view tooltip,
                                                   ClickFn on_click) {
  // A buffer of the wrong size is rejected before any GTK object is made, since start builds the
  // pixbuf from fixed dimensions.
  if (rgba.size() != IconBytes) return nullptr;
  auto tray = std::make_unique<StatusIconTray>(menu, std::move(on_click));
  if (!tray->start(rgba, tooltip)) return nullptr;
  return tray;
}

}  // namespace nimbra::shell::gtk
