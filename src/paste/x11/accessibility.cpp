// The password-field test over AT-SPI. Kept apart from the Xlib code: it
// speaks D-Bus, not X.
#include <atspi/atspi.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "paste/x11/target.h"

namespace nimbra::paste::x11 {

namespace {

using Clock = std::chrono::steady_clock;

// Large trees (spreadsheets, long lists) would take seconds to walk.
constexpr int MaxVisited = 4000;

struct Search {
  Clock::time_point deadline;
  int visited = 0;
  bool over() const { return visited > MaxVisited || Clock::now() > deadline; }
};

bool has_state(AtspiAccessible* node, AtspiStateType state) {
  AtspiStateSet* set = atspi_accessible_get_state_set(node);
  if (!set) return false;
  const bool yes = atspi_state_set_contains(set, state);
  g_object_unref(set);
  return yes;
}

// The focused descendant of `node`, with a reference the caller drops.
AtspiAccessible* find_focused(AtspiAccessible* node, Search& search) {
  if (search.over()) return nullptr;
  ++search.visited;
  AtspiStateSet* set = atspi_accessible_get_state_set(node);
  if (!set) return nullptr;
  const bool focused = atspi_state_set_contains(set, ATSPI_STATE_FOCUSED);
  const bool showing = atspi_state_set_contains(set, ATSPI_STATE_SHOWING);
  const bool manages = atspi_state_set_contains(set, ATSPI_STATE_MANAGES_DESCENDANTS);
  g_object_unref(set);
  if (focused) return static_cast<AtspiAccessible*>(g_object_ref(node));
  // Hidden subtrees cannot hold the focus; huge managed ones are skipped.
  if (!showing || manages) return nullptr;
  GError* error = nullptr;
  const gint count = atspi_accessible_get_child_count(node, &error);
  if (error) {
    g_error_free(error);
    return nullptr;
  }
  for (gint i = 0; i < count && !search.over(); ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, &error);
    if (error) {
      g_error_free(error);
      error = nullptr;
      continue;
    }
    if (!child) continue;
    AtspiAccessible* found = find_focused(child, search);
    g_object_unref(child);
    if (found) return found;
  }
  return nullptr;
}

bool ready() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    // Without a session bus there is no accessibility bus either, and the
    // library would only wait to find that out.
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) return;
    const int r = atspi_init();
    ok = r == 0 || r == 1;
  });
  return ok;
}

}  // namespace

bool focused_is_password_text(std::optional<ProcessId> pid, std::chrono::milliseconds budget) {
  if (!ready()) return false;
  // Each D-Bus call is bounded, so a hung application costs at most this.
  atspi_set_timeout(static_cast<int>(budget.count()), static_cast<int>(budget.count()));
  Search search{Clock::now() + budget};
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (!desktop) return false;
  GError* error = nullptr;
  const gint apps = atspi_accessible_get_child_count(desktop, &error);
  if (error) {
    g_error_free(error);
    g_object_unref(desktop);
    return false;
  }
  AtspiAccessible* focused = nullptr;
  for (gint i = 0; i < apps && !focused && !search.over(); ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, &error);
    if (error) {
      g_error_free(error);
      error = nullptr;
      continue;
    }
    if (!app) continue;
    atspi_accessible_clear_cache(app);
    bool candidate = true;
    if (pid) {
      const guint app_pid = atspi_accessible_get_process_id(app, &error);
      if (error) {
        g_error_free(error);
        error = nullptr;
      }
      candidate = app_pid == *pid;
    }
    if (candidate) {
      const gint windows = atspi_accessible_get_child_count(app, &error);
      if (error) {
        g_error_free(error);
        error = nullptr;
      }
      for (gint w = 0; w < windows && !focused && !search.over(); ++w) {
        AtspiAccessible* window = atspi_accessible_get_child_at_index(app, w, &error);
        if (error) {
          g_error_free(error);
          error = nullptr;
          continue;
        }
        if (!window) continue;
        // Without a known process only the active window counts: every
        // application keeps a focused widget of its own.
        if (pid || has_state(window, ATSPI_STATE_ACTIVE)) focused = find_focused(window, search);
        g_object_unref(window);
      }
    }
    g_object_unref(app);
  }
  g_object_unref(desktop);
  if (!focused) return false;
  const bool password = atspi_accessible_get_role(focused, &error) == ATSPI_ROLE_PASSWORD_TEXT && !error;
  if (error) g_error_free(error);
  g_object_unref(focused);
  return password;
}

}  // namespace nimbra::paste::x11
