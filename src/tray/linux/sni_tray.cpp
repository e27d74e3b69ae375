// StatusNotifierItem published by hand over GDBus, with the menu served by
// libdbusmenu-glib. Hand-rolled because the usual wrapper library cannot set
// a tooltip, and the tooltip carries the host's status line.
#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "tray/linux/tray_backend.h"

namespace nimbra::shell::gtk {

namespace {

constexpr const char* ItemPath = "/StatusNotifierItem";
// The dbusmenu server publishes the tree here, and the Menu property reports the same path, so the
// two must match.
constexpr const char* MenuPath = "/MenuBar";
constexpr const char* ItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* WatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* WatcherPath = "/StatusNotifierWatcher";
// Used for the RequestName, NameHasOwner and watcher registration calls, each of which blocks the
// calling thread for up to this long.
constexpr int RegisterTimeoutMs = 3000;

// start parses this and registers interfaces[0], so this interface must stay first; each
// property's type must match the variant on_get_property builds for it, such as a(iiay) for
// IconPixmap.
constexpr const char* ItemXml = R"xml(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionMovieName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewAttentionIcon"/>
  <signal name="NewOverlayIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
 </interface>
</node>)xml";

// dbusmenu labels treat "_" as a mnemonic marker; doubling shows it as is.
std::string menu_label(std::string_view text) {
  // Each underscore is doubled and every other character is copied as is, so "a_b" becomes "a__b".
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

// start registers the item object, builds the menu, takes a unique bus name, registers that name
// with the watcher and then watches for the watcher coming back; the destructor undoes whatever of
// this got done.
class SniTray final : public TrayBackend {
 public:
  // The connection reference passes to this object, because the destructor unrefs bus_ without
  // condition; the pixels are converted once here and reused for every IconPixmap and ToolTip
  // read.
  SniTray(GDBusConnection* bus, std::span<const std::uint8_t> rgba, const std::vector<MenuEntry>& menu,
          std::string_view tooltip, ClickFn on_click)
      : bus_(bus), pixmap_(rgba_to_argb_network(rgba)), entries_(menu), tooltip_(tooltip),
        on_click_(std::move(on_click)) {}

  // The name watch is dropped first so that no re-registration callback reaches a half-destroyed
  // object; info_ is freed only after the object registered with its interface has been
  // unregistered.
  ~SniTray() override {
    if (watch_id_) g_bus_unwatch_name(watch_id_);
    if (object_id_) g_dbus_connection_unregister_object(bus_, object_id_);
    if (server_) g_object_unref(server_);
    if (root_) g_object_unref(root_);
    // bus_name_ is non-empty only once RequestName has replied primary owner, because both failure
    // paths in start clear it.
    if (!bus_name_.empty()) {
      GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "ReleaseName",
                                                g_variant_new("(s)", bus_name_.c_str()), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
      if (r) g_variant_unref(r);
    }
    if (info_) g_dbus_node_info_unref(info_);
    g_object_unref(bus_);
  }

  // Returns false at the first failed step and leaves the partial state to the destructor;
  // make_sni_tray then drops the tray.
  bool start() {
    info_ = g_dbus_node_info_new_for_xml(ItemXml, nullptr);
    if (!info_) return false;
    // No set_property handler, since every property in ItemXml is read-only; this is passed as
    // user data, so the static callbacks get the tray back.
    static const GDBusInterfaceVTable vtable = {&SniTray::on_method, &SniTray::on_get_property, nullptr, {}};
    object_id_ = g_dbus_connection_register_object(bus_, ItemPath, info_->interfaces[0], &vtable, this, nullptr,
                                                   nullptr);
    if (!object_id_) return false;
    build_menu();

    static std::atomic<int> counter{0};
    // The pid and a process-wide counter make each name distinct, e.g. pid 4321 and a second tray
    // give "org.kde.StatusNotifierItem-4321-2".
    bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", bus_name_.c_str(), 4u /* do not queue */),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, RegisterTimeoutMs,
                                              nullptr, nullptr);
    if (!r) {
      bus_name_.clear();
      return false;
    }
    guint reply = 0;
    g_variant_get(r, "(u)", &reply);
    g_variant_unref(r);
    // Any other reply means the name is not ours, so it is neither kept nor released later.
    if (reply != 1 /* primary owner */) {
      bus_name_.clear();
      return false;
    }
    // Must come after the name is owned, since the watcher is handed bus_name_.
    if (!register_with_watcher()) return false;
    // A watcher that restarts (a panel crash, a session change) forgets us;
    // register again whenever one appears.
    watch_id_ = g_bus_watch_name_on_connection(bus_, WatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                               &SniTray::on_watcher_appeared, nullptr, this, nullptr);
    return true;
  }

  // Out-of-range indexes and SubmenuEnd entries, whose nodes_ slot stays null, are ignored;
  // entries_ is kept in step because on_activated reads it.
  void set_text(std::size_t index, std::string_view text) override {
    if (index >= nodes_.size() || !nodes_[index]) return;
    entries_[index].text = std::string(text);
    dbusmenu_menuitem_property_set(nodes_[index], DBUSMENU_MENUITEM_PROP_LABEL, menu_label(text).c_str());
  }

  void set_enabled(std::size_t index, bool enabled) override {
    if (index >= nodes_.size() || !nodes_[index]) return;
    // on_activated checks this flag, so a disabled item stays dead even if a host still sends an
    // event for it.
    entries_[index].enabled = enabled;
    dbusmenu_menuitem_property_set_bool(nodes_[index], DBUSMENU_MENUITEM_PROP_ENABLED, enabled);
  }

  void set_checked(std::size_t index, bool checked) override {
    // Only Check entries carry a toggle property, so other kinds are skipped.
    if (index >= nodes_.size() || !nodes_[index] || entries_[index].kind != MenuEntry::Kind::Check) return;
    entries_[index].checked = checked;
    dbusmenu_menuitem_property_set_int(nodes_[index], DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                       checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                               : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
  }

  // The signal carries no data and a null destination broadcasts it; hosts then read ToolTip
  // again, which on_get_property builds from tooltip_.
  void set_tooltip(std::string_view text) override {
    tooltip_ = std::string(text);
    g_dbus_connection_emit_signal(bus_, nullptr, ItemPath, ItemInterface, "NewToolTip", nullptr, nullptr);
  }

 private:
  // Per-item user data for the activation signal; each lives behind a unique_ptr so its address
  // stays fixed as targets_ grows.
  struct ClickTarget {
    SniTray* tray;
    std::size_t index;
  };

  // The flat entry list becomes a tree through a stack of parents: SubmenuBegin pushes its node
  // and SubmenuEnd pops, except at the root. [Plain A, SubmenuBegin S, Plain B, SubmenuEnd, Plain
  // C] gives root: A, S(B), C, with nodes_[3] left null.
  void build_menu() {
    root_ = dbusmenu_menuitem_new();
    std::vector<DbusmenuMenuitem*> parents{root_};
    nodes_.assign(entries_.size(), nullptr);
    targets_.reserve(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const MenuEntry& e = entries_[i];
      if (e.kind == MenuEntry::Kind::SubmenuEnd) {
        if (parents.size() > 1) parents.pop_back();
        continue;
      }
      DbusmenuMenuitem* node = dbusmenu_menuitem_new();
      if (e.kind == MenuEntry::Kind::Separator) {
        dbusmenu_menuitem_property_set(node, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
      } else {
        dbusmenu_menuitem_property_set(node, DBUSMENU_MENUITEM_PROP_LABEL, menu_label(e.text).c_str());
        dbusmenu_menuitem_property_set_bool(node, DBUSMENU_MENUITEM_PROP_ENABLED, e.enabled);
      }
      if (e.kind == MenuEntry::Kind::Check) {
        dbusmenu_menuitem_property_set(node, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE, DBUSMENU_MENUITEM_TOGGLE_CHECK);
        dbusmenu_menuitem_property_set_int(node, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                           e.checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                                     : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
      }
      if (e.kind == MenuEntry::Kind::SubmenuBegin)
        dbusmenu_menuitem_property_set(node, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY,
                                       DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
      // Entries with an empty id still get a handler here; on_activated filters them out.
      if (e.kind == MenuEntry::Kind::Plain || e.kind == MenuEntry::Kind::Check) {
        targets_.push_back(std::make_unique<ClickTarget>(ClickTarget{this, i}));
        g_signal_connect(node, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(&SniTray::on_activated),
                         targets_.back().get());
      }
      dbusmenu_menuitem_child_append(parents.back(), node);
      nodes_[i] = node;
      // nodes_ keeps the pointer without a reference of its own, so it stays valid only while
      // root_ holds the tree.
      g_object_unref(node);  // the parent holds it now
      if (e.kind == MenuEntry::Kind::SubmenuBegin) parents.push_back(node);
    }
    server_ = dbusmenu_server_new(MenuPath);
    dbusmenu_server_set_root(server_, root_);
  }

  // Any error is freed and reported only as false; the caller decides whether that is fatal.
  bool register_with_watcher() {
    GError* error = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus_, WatcherName, WatcherPath, WatcherName,
                                              "RegisterStatusNotifierItem", g_variant_new("(s)", bus_name_.c_str()),
                                              nullptr, G_DBUS_CALL_FLAGS_NONE, RegisterTimeoutMs, nullptr, &error);
    if (!r) {
      g_error_free(error);
      return false;
    }
    g_variant_unref(r);
    return true;
  }

  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
    // The first call reports the watcher we just registered with; a second
    // registration there is harmless.
    static_cast<SniTray*>(self)->register_with_watcher();
  }

  // The check mark is flipped here, in both entries_ and the node, before on_click_ receives the
  // id, so the host sees the new state.
  static void on_activated(DbusmenuMenuitem* node, guint, gpointer data) {
    auto* target = static_cast<ClickTarget*>(data);
    SniTray* self = target->tray;
    MenuEntry& e = self->entries_[target->index];
    // Hosts may still send events for items they show greyed out.
    if (!e.enabled || e.id.empty()) return;
    if (e.kind == MenuEntry::Kind::Check) {
      e.checked = !e.checked;
      dbusmenu_menuitem_property_set_int(node, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                         e.checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                                   : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
    }
    self->on_click_(e.id);
  }

  // Every method gets an empty reply, which matches the in-only signatures of all four methods in
  // ItemXml.
  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                        GDBusMethodInvocation* invocation, gpointer) {
    // Left, middle and wheel actions do nothing; the menu is the only way in
    // (ItemIsMenu tells hosts to open it themselves).
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  // Builds a one-entry icon list with width and height both IconSize, so pixmap_ is read as one
  // square IconSize image; the byte array is copied into the variant.
  GVariant* pixmap_variant() const {
    GVariantBuilder icons;
    g_variant_builder_init(&icons, G_VARIANT_TYPE("a(iiay)"));
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixmap_.data(), pixmap_.size(), 1);
    g_variant_builder_add(&icons, "(ii@ay)", IconSize, IconSize, bytes);
    return g_variant_builder_end(&icons);
  }

  // Values are fixed except IconPixmap and ToolTip, which come from the tray's state; an unknown
  // name sets an UnknownProperty error and returns null.
  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* name, GError** error, gpointer data) {
    auto* self = static_cast<SniTray*>(data);
    std::string_view p = name;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string("nimbra-host");
    if (p == "Title") return g_variant_new_string("Nimbra");
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconName" || p == "OverlayIconName" || p == "AttentionIconName" || p == "AttentionMovieName")
      return g_variant_new_string("");
    if (p == "IconPixmap") return self->pixmap_variant();
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
    if (p == "ToolTip")
      return g_variant_new("(s@a(iiay)ss)", "", self->pixmap_variant(), self->tooltip_.c_str(), "");
    if (p == "ItemIsMenu") return g_variant_new_boolean(TRUE);
    if (p == "Menu") return g_variant_new_object_path(MenuPath);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
  }

  GDBusConnection* bus_;
  std::vector<std::uint8_t> pixmap_;
  std::vector<MenuEntry> entries_;
  std::string tooltip_;
  ClickFn on_click_;
  GDBusNodeInfo* info_ = nullptr;
  guint object_id_ = 0;
  guint watch_id_ = 0;
  std::string bus_name_;
  DbusmenuMenuitem* root_ = nullptr;
  DbusmenuServer* server_ = nullptr;
  std::vector<DbusmenuMenuitem*> nodes_;
  std::vector<std::unique_ptr<ClickTarget>> targets_;
};

// A failed NameHasOwner call counts as no watcher, which makes make_sni_tray return null.
bool watcher_present(GDBusConnection* bus) {
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", WatcherName),
                                            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, RegisterTimeoutMs, nullptr,
                                            nullptr);
  if (!r) return false;
  gboolean owned = FALSE;
  g_variant_get(r, "(b)", &owned);
  g_variant_unref(r);
  return owned;
}

}  // namespace

// Moves each pixel's alpha byte to the front: R=10, G=20, B=30, A=255 becomes 255, 10, 20, 30; a
// size that is not a multiple of four is cut down, e.g. 10 bytes give 8 and the last two are
// dropped.
std::vector<std::uint8_t> rgba_to_argb_network(std::span<const std::uint8_t> rgba) {
  std::vector<std::uint8_t> out(rgba.size() / 4 * 4);
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    out[i] = rgba[i + 3];
    out[i + 1] = rgba[i];
    out[i + 2] = rgba[i + 1];
    out[i + 3] = rgba[i + 2];
  }
  return out;
}

// Returns null when there is no session bus, no watcher, or start fails, so the caller can try
// another backend.
std::unique_ptr<TrayBackend> make_sni_tray(std::span<const std::uint8_t> rgba, const std::vector<MenuEntry>& menu,
                                           std::string_view tooltip, ClickFn on_click) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return nullptr;
  if (!watcher_present(bus)) {
    // Released by hand only here, because once a SniTray exists its destructor owns the reference.
    g_object_unref(bus);
    return nullptr;
  }
  auto tray = std::make_unique<SniTray>(bus, rgba, menu, tooltip, std::move(on_click));
  // On failure the unique_ptr deletes the tray, and its destructor undoes what start managed.
  if (!tray->start()) return nullptr;
  return tray;
}

}  // namespace nimbra::shell::gtk
