/*
 * Tests the tray in its two forms. When a FakeWatcher owns the StatusNotifierWatcher name on the
 * session bus, create_tray publishes a StatusNotifierItem. The test then reads its properties and
 * dbusmenu layout over the watcher's own connection, sends click events, and checks which ids
 * reach the click channel. With no FakeWatcher, the menu is expected as real GTK menu items that
 * the test activates directly. The watcher answers the desktop from its own thread, while replies
 * the test waits for arrive as it spins the default context where the desktop lives.
 */
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "paste/tests/bounded.h"
#include "tray/linux/gtk_desktop.h"
#include "tray/linux/tests/test_util.h"

namespace nimbra::shell::gtk {
namespace {

using namespace std::chrono_literals;

// Introspection data for the part of the watcher interface that is served; on_method and
// on_property answer it.
constexpr const char* WatcherXml = R"(<node>
 <interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
 </interface>
</node>)";

// D-Bus calls of the test's own give up after this; the waits around them
// allow for it.
constexpr int CallTimeoutMs = 3000;

// A StatusNotifierWatcher of our own on a second bus connection, served from
// its own thread so the desktop's blocking registration call gets answered.
// The test thread also uses this connection as the panel would, to read the
// item and its menu.
class FakeWatcher {
 public:
  // Starts the watcher's thread and blocks until that thread has connected, registered the object
  // and requested the name. The mutex, condition and flag are shared_ptrs so they stay valid for
  // the thread whatever happens to this frame.
  FakeWatcher() {
    auto m = std::make_shared<std::mutex>();
    auto cv = std::make_shared<std::condition_variable>();
    auto ready = std::make_shared<bool>(false);
    thread_ = std::make_unique<bounded::Thread>([this, m, cv, ready] {
      context_ = g_main_context_new();
      // The context is made thread-default before the connection is created, so the connection
      // dispatches incoming calls to this thread's loop.
      g_main_context_push_thread_default(context_);
      loop_ = g_main_loop_new(context_, FALSE);
      gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      // A connection of its own rather than the shared bus singleton, so it is distinct from the
      // desktop's. The message-bus flag makes it register with the bus and get a unique name.
      conn_ = g_dbus_connection_new_for_address_sync(
          address,
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      g_free(address);
      info_ = g_dbus_node_info_new_for_xml(WatcherXml, nullptr);
      // Static because the connection keeps using the vtable after registration. No set-property
      // handler is given, matching the read-only properties in WatcherXml.
      static const GDBusInterfaceVTable vtable = {&FakeWatcher::on_method, &FakeWatcher::on_property, nullptr, {}};
      g_dbus_connection_register_object(conn_, "/StatusNotifierWatcher", info_->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      // Takes the well-known watcher name on the bus. The reply is only released, not inspected.
      GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, CallTimeoutMs, nullptr, nullptr);
      if (r) g_variant_unref(r);
      {
        std::lock_guard lock(*m);
        *ready = true;
      }
      cv->notify_one();
      // Serves calls on the watcher's context until the destructor asks the loop to quit.
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    // Connecting to the bus has no time-out of its own; the thread is stuck
    // in it then, and only ending the program ends the wait.
    std::unique_lock lock(*m);
    if (!cv->wait_for(lock, 10s, [&] { return *ready; }))
      bounded::give_up("the test's StatusNotifierWatcher to connect to the session bus", 10s);
    // Without a connection the test carries on. call then returns nullptr, so later assertions
    // fail with their own messages.
    if (!conn_) ADD_FAILURE() << "the test's StatusNotifierWatcher could not connect to the session bus";
  }

  // Gives up the name first, while the connection is still open, then stops the loop on the
  // watcher's own thread and joins it. The connection, loop, context and node info are freed only
  // after that thread can no longer use them.
  ~FakeWatcher() {
    if (conn_) {
      GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "ReleaseName",
                                                g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, CallTimeoutMs, nullptr, nullptr);
      if (r) g_variant_unref(r);
    }
    // g_main_context_invoke runs the quit inside the watcher's context, so the loop is stopped
    // from its own thread.
    g_main_context_invoke(context_, [](gpointer l) -> gboolean { g_main_loop_quit(static_cast<GMainLoop*>(l)); return G_SOURCE_REMOVE; }, loop_);
    thread_->join_within(10s, "the watcher's thread to leave its main loop");
    if (conn_) {
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    g_dbus_node_info_unref(info_);
  }

  // Returns a copy under the lock, because on_method appends from the watcher's thread.
  std::vector<std::string> registered() {
    std::lock_guard lock(mutex_);
    return registered_;
  }

  // A method call answered while the test thread spins the default context,
  // which is where the desktop under test lives.
  GVariant* call(const std::string& dest, const char* path, const char* iface, const char* method, GVariant* args) {
    struct Result {
      GVariant* value = nullptr;
      bool done = false;
    } result;
    if (!conn_) {
      // args may be a floating reference; sinking and dropping it frees it when no call takes it
      // over.
      g_variant_unref(g_variant_ref_sink(args));
      return nullptr;
    }
    g_dbus_connection_call(
        conn_, dest.c_str(), path, iface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, CallTimeoutMs, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          auto* r = static_cast<Result*>(data);
          GError* error = nullptr;
          r->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
          // A D-Bus error fails the test and leaves value as nullptr.
          if (error) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
          }
          r->done = true;
        },
        &result);
    // The call's own time-out answers it in time; the callback writes into
    // this frame, so returning before it ran is no way out.
    if (!testing::spin_until([&] { return result.done; }, std::chrono::milliseconds(CallTimeoutMs) + 5s))
      bounded::give_up(std::string("an answer to ") + method + " (its " + std::to_string(CallTimeoutMs) +
                           " ms time-out never fired)",
                       std::chrono::milliseconds(CallTimeoutMs) + 5s);
    return result.value;
  }

  // Reads one StatusNotifierItem property through org.freedesktop.DBus.Properties.Get and unwraps
  // the (v) reply, so the caller gets and owns the bare value.
  GVariant* property(const std::string& dest, const char* name) {
    GVariant* r = call(dest, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    if (!r) return nullptr;
    GVariant* inner = nullptr;
    g_variant_get(r, "(v)", &inner);
    g_variant_unref(r);
    return inner;
  }

  GDBusConnection* connection() { return conn_; }

 private:
  // Records the service name from each RegisterStatusNotifierItem. Every method, including
  // RegisterStatusNotifierHost, gets an empty reply so the caller's blocking call returns.
  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeWatcher*>(data);
    if (std::string(method) == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      // "&s" borrows the string from params; pushing it into the vector copies it before params
      // goes away.
      g_variant_get(params, "(&s)", &service);
      std::lock_guard lock(self->mutex_);
      self->registered_.push_back(service);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                               GError**, gpointer) {
    // ProtocolVersion is 0. The only other declared property, IsStatusNotifierHostRegistered,
    // reads true, so the item sees a host as present.
    if (std::string(name) == "ProtocolVersion") return g_variant_new_int32(0);
    return g_variant_new_boolean(TRUE);
  }

  std::unique_ptr<bounded::Thread> thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  // Guards registered_, which is written on the watcher's thread and read on the test thread.
  std::mutex mutex_;
  std::vector<std::string> registered_;
};

// One dbusmenu entry after flattening. The defaults stand when a property is absent from the
// reply.
struct LayoutItem {
  int id = 0;
  int depth = 0;
  std::string label, type, toggle_type, children_display;
  bool enabled = true;
  int toggle_state = 0;
};

// Walks the layout depth-first in pre-order. The root, at depth 0, is not an item and is skipped.
// A submenu's children follow their parent at one level deeper: "Paste method" at depth 1 is
// followed by "Ctrl+V" at depth 2.
void flatten(GVariant* node, int depth, std::vector<LayoutItem>& out) {
  gint32 id;
  GVariant* props;
  GVariant* children;
  // The "@" formats hand back new references to props and children, which are released at the end.
  g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
  if (depth > 0) {
    LayoutItem item;
    item.id = id;
    item.depth = depth;
    const gchar* s;
    if (g_variant_lookup(props, "label", "&s", &s)) item.label = s;
    if (g_variant_lookup(props, "type", "&s", &s)) item.type = s;
    if (g_variant_lookup(props, "toggle-type", "&s", &s)) item.toggle_type = s;
    if (g_variant_lookup(props, "children-display", "&s", &s)) item.children_display = s;
    gboolean b;
    if (g_variant_lookup(props, "enabled", "b", &b)) item.enabled = b;
    gint32 i;
    if (g_variant_lookup(props, "toggle-state", "i", &i)) item.toggle_state = i;
    out.push_back(item);
  }
  for (gsize k = 0; k < g_variant_n_children(children); ++k) {
    GVariant* boxed = g_variant_get_child_value(children, k);
    // Each child sits in a variant inside the av array and is unwrapped before recursing.
    GVariant* child = g_variant_get_variant(boxed);
    flatten(child, depth + 1, out);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(props);
  g_variant_unref(children);
}

std::vector<LayoutItem> layout(FakeWatcher& w, const std::string& dest) {
  std::vector<LayoutItem> out;
  // Asks for the layout from the root item, all levels down, with every property.
  GVariant* r = w.call(dest, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                       g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  if (!r) return out;
  // The reply is (revision, layout); child 1 is the layout tree.
  GVariant* root = g_variant_get_child_value(r, 1);
  flatten(root, 0, out);
  g_variant_unref(root);
  g_variant_unref(r);
  return out;
}

// Returns the first item with that label, or nullptr; the callers dereference it directly, so a
// missing label crashes the test.
const LayoutItem* by_label(const std::vector<LayoutItem>& items, const std::string& label) {
  for (auto& i : items)
    if (i.label == label) return &i;
  return nullptr;
}

void click(FakeWatcher& w, const std::string& dest, int id) {
  // A dbusmenu "clicked" event carrying an int32 0 as data and timestamp 0.
  GVariant* r = w.call(dest, "/MenuBar", "com.canonical.dbusmenu", "Event",
                       g_variant_new("(is@vu)", id, "clicked", g_variant_new_variant(g_variant_new_int32(0)), 0u));
  if (r) g_variant_unref(r);
}

// Spins the default context so the desktop can handle the click and send its id. Gives nullopt if
// nothing arrives within wait.
std::optional<std::string> next_click(base::Receiver<std::string>& clicks, std::chrono::milliseconds wait = 2s) {
  std::optional<std::string> got;
  testing::spin_until([&] { return (got = clicks.try_receive()).has_value(); }, wait);
  return got;
}

TEST(StatusNotifierTray, PublishesIconTooltipAndMenuAndDeliversClicks) {
  FakeWatcher watcher;
  auto icon = testing::test_icon();
  auto [clicks_tx, clicks] = base::make_channel<std::string>();
  std::string dest;
  {
    GtkDesktop desktop;
    ASSERT_TRUE(desktop.create_tray(icon, testing::host_like_menu(), "Nimbra \u2014 starting\u2026", clicks_tx));
    ASSERT_EQ(desktop.tray_kind(), TrayKind::StatusNotifier);
    // Registration happens during create_tray, answered by the watcher's thread, so no spinning is
    // needed before reading it.
    ASSERT_EQ(watcher.registered().size(), 1u);
    dest = watcher.registered()[0];
    EXPECT_EQ(dest.rfind("org.kde.StatusNotifierItem-", 0), 0u) << dest;

    GVariant* v = watcher.property(dest, "ItemIsMenu");
    ASSERT_NE(v, nullptr);
    EXPECT_TRUE(g_variant_get_boolean(v));
    g_variant_unref(v);
    v = watcher.property(dest, "Menu");
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(g_variant_get_string(v, nullptr), "/MenuBar");
    g_variant_unref(v);

    // One 32x32 pixmap, each RGBA pixel turned into A, R, G, B.
    v = watcher.property(dest, "IconPixmap");
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(g_variant_n_children(v), 1u);
    gint32 width, height;
    GVariant* data;
    g_variant_get_child(v, 0, "(ii@ay)", &width, &height, &data);
    EXPECT_EQ(width, 32);
    EXPECT_EQ(height, 32);
    gsize n = 0;
    auto* bytes = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(data, &n, 1));
    // 32 x 32 pixels x 4 bytes = 4096, the same size as the input.
    ASSERT_EQ(n, icon.size());
    EXPECT_EQ((std::vector<int>{bytes[0], bytes[1], bytes[2], bytes[3]}),
              (std::vector<int>{icon[3], icon[0], icon[1], icon[2]}));
    for (std::size_t p = 0; p < n; p += 4)
      ASSERT_TRUE(bytes[p] == icon[p + 3] && bytes[p + 1] == icon[p] && bytes[p + 2] == icon[p + 1] &&
                  bytes[p + 3] == icon[p + 2])
          << "pixel " << p / 4;
    g_variant_unref(data);
    g_variant_unref(v);

    auto tooltip_title = [&] {
      GVariant* t = watcher.property(dest, "ToolTip");
      std::string title = "<none>";
      if (t) {
        const gchar* s;
        g_variant_get(t, "(&s@a(iiay)&s&s)", nullptr, nullptr, &s, nullptr);
        title = s;
        g_variant_unref(t);
      }
      return title;
    };
    EXPECT_EQ(tooltip_title(), "Nimbra \u2014 starting\u2026");

    // A panel re-reads the tooltip when told it changed.
    int new_tooltip = 0;
    // Subscribed on the watcher's connection, so the signal callback runs while spin_until
    // iterates the default context.
    guint sub = g_dbus_connection_signal_subscribe(
        watcher.connection(), nullptr, "org.kde.StatusNotifierItem", "NewToolTip", "/StatusNotifierItem", nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer n) {
          ++*static_cast<int*>(n);
        },
        &new_tooltip, nullptr);
    desktop.set_tooltip("Nimbra \u00b7 linked \u00b7 paste off");
    EXPECT_TRUE(testing::spin_until([&] { return new_tooltip > 0; }));
    g_dbus_connection_signal_unsubscribe(watcher.connection(), sub);
    EXPECT_EQ(tooltip_title(), "Nimbra \u00b7 linked \u00b7 paste off");

    auto items = layout(watcher, dest);
    struct Want {
      std::string label;
      int depth;
      std::string type, toggle_type;
      bool enabled;
      int toggle_state;
    };
    // Expected layout in order. Both status lines are disabled because host_like_menu creates them
    // so. Ctrl+V has toggle state 1 because it starts checked.
    const std::vector<Want> want = {
        {"starting\u2026", 1, "", "", false, 0},
        {"", 1, "", "", false, 0},
        {"", 1, "separator", "", true, 0},
        {"Pair with a code\u2026", 1, "", "", true, 0},
        {"Unpair", 1, "", "", false, 0},
        {"Paste at cursor", 1, "", "checkmark", true, 0},
        {"Paste method", 1, "", "", true, 0},
        {"Ctrl+V", 2, "", "checkmark", true, 1},
        {"Type characters", 2, "", "checkmark", true, 0},
        {"", 1, "separator", "", true, 0},
        {"Quit", 1, "", "", true, 0},
    };
    ASSERT_EQ(items.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE("item " + std::to_string(i) + " " + want[i].label);
      EXPECT_EQ(items[i].label, want[i].label);
      EXPECT_EQ(items[i].depth, want[i].depth);
      // Only separator versus non-separator is compared, as a plain item's type may be absent or
      // named explicitly.
      EXPECT_EQ(items[i].type == "separator", want[i].type == "separator");
      EXPECT_EQ(items[i].toggle_type, want[i].toggle_type);
      if (want[i].type != "separator") {
        EXPECT_EQ(items[i].enabled, want[i].enabled);
      }
      EXPECT_EQ(items[i].toggle_state, want[i].toggle_state);
    }
    EXPECT_EQ(by_label(items, "Paste method")->children_display, "submenu");

    // A check item flips before its id is delivered.
    click(watcher, dest, by_label(items, "Paste at cursor")->id);
    EXPECT_EQ(next_click(clicks), std::optional<std::string>("paste"));
    EXPECT_EQ(by_label(layout(watcher, dest), "Paste at cursor")->toggle_state, 1);
    click(watcher, dest, by_label(items, "Type characters")->id);
    EXPECT_EQ(next_click(clicks), std::optional<std::string>("m-unicode"));

    // Disabled items and status lines deliver nothing.
    click(watcher, dest, by_label(items, "Unpair")->id);
    // items[0] is the disabled status line; neither click may produce an id within 300 ms.
    click(watcher, dest, items[0].id);
    EXPECT_EQ(next_click(clicks, 300ms), std::nullopt);

    desktop.set_item_enabled(MenuItem::Unpair, true);
    click(watcher, dest, by_label(items, "Unpair")->id);
    EXPECT_EQ(next_click(clicks), std::optional<std::string>("unpair"));

    // Setting a mark from the program is not a click.
    desktop.set_item_checked(MenuItem::MethodCtrlV, false);
    desktop.set_item_text(MenuItem::Status, "linked_1 \u00b7 paste on");
    desktop.set_item_text(MenuItem::Code, "Code AB12CD");
    auto after = layout(watcher, dest);
    // The label the test sent as "linked_1" is expected back with the underscore doubled, so it is
    // not taken as a mnemonic marker.
    EXPECT_EQ(after[0].label, "linked__1 \u00b7 paste on");
    EXPECT_EQ(after[1].label, "Code AB12CD");
    EXPECT_EQ(by_label(after, "Ctrl+V")->toggle_state, 0);
    EXPECT_TRUE(by_label(after, "Unpair")->enabled);
    EXPECT_EQ(next_click(clicks, 300ms), std::nullopt);
  }
  // Dropping the desktop takes the item off the bus, which removes the icon.
  GVariant* r = watcher.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "NameHasOwner", g_variant_new("(s)", dest.c_str()));
  ASSERT_NE(r, nullptr);
  // Starts as TRUE so that a reply that cannot be read still fails the check.
  gboolean owned = TRUE;
  g_variant_get(r, "(b)", &owned);
  g_variant_unref(r);
  EXPECT_FALSE(owned);
}

// Searches every toplevel, menus and their submenus included, for a menu item with exactly this
// label. Within the first toplevel that has a match, the last matching widget is kept.
GtkWidget* menu_item_labelled(const std::string& label) {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l && !found; l = l->next)
    for (GtkWidget* w : testing::widgets_of(GTK_WIDGET(l->data), GTK_TYPE_MENU_ITEM)) {
      const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(w));
      if (text && label == text) found = w;
    }
  g_list_free(all);
  return found;
}

// No FakeWatcher is created here; the test expects the GTK status icon to be used.
TEST(StatusIconFallback, UsedWithoutAWatcherAndDeliversClicks) {
  auto icon = testing::test_icon();
  auto [clicks_tx, clicks] = base::make_channel<std::string>();
  GtkDesktop desktop;
  ASSERT_TRUE(desktop.create_tray(icon, testing::host_like_menu(), "Nimbra \u2014 starting\u2026", clicks_tx));
  EXPECT_EQ(desktop.tray_kind(), TrayKind::StatusIcon);

  GtkWidget* paste = menu_item_labelled("Paste at cursor");
  ASSERT_NE(paste, nullptr);
  ASSERT_TRUE(GTK_IS_CHECK_MENU_ITEM(paste));
  ASSERT_NE(menu_item_labelled("Type characters"), nullptr);
  // Activating a check item toggles it and delivers its id, like a user's click.
  gtk_menu_item_activate(GTK_MENU_ITEM(paste));
  EXPECT_EQ(next_click(clicks), std::optional<std::string>("paste"));
  EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(paste)));

  // Unchecking from the program changes the widget without delivering an id.
  desktop.set_item_checked(MenuItem::Paste, false);
  EXPECT_FALSE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(paste)));
  EXPECT_EQ(next_click(clicks, 200ms), std::nullopt);

  GtkWidget* unpair = menu_item_labelled("Unpair");
  ASSERT_NE(unpair, nullptr);
  // Unpair starts insensitive because host_like_menu creates it disabled.
  EXPECT_FALSE(gtk_widget_get_sensitive(unpair));
  desktop.set_item_enabled(MenuItem::Unpair, true);
  EXPECT_TRUE(gtk_widget_get_sensitive(unpair));
  desktop.set_item_text(MenuItem::Status, "not paired \u00b7 paste off");
  EXPECT_NE(menu_item_labelled("not paired \u00b7 paste off"), nullptr);
}

TEST(Tray, RejectsAnImageOfTheWrongSize) {
  auto [clicks_tx, clicks] = base::make_channel<std::string>();
  GtkDesktop desktop;
  // 16 x 16 x 4 = 1024 bytes against the 32 x 32 x 4 = 4096 the tray takes, so no tray is created
  // and the kind stays None.
  std::vector<std::uint8_t> small(16 * 16 * 4);
  EXPECT_FALSE(desktop.create_tray(small, testing::host_like_menu(), "x", clicks_tx));
  EXPECT_EQ(desktop.tray_kind(), TrayKind::None);
}

}  // namespace
}  // namespace nimbra::shell::gtk
