// The password-field test over AT-SPI. Kept apart from the Xlib code: it
// speaks D-Bus, not X.
#include <atspi/atspi.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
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

bool check_focused(std::optional<ProcessId> pid, std::chrono::milliseconds budget) {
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

// A check handed to the thread that runs the default main context.
struct Handoff {
  std::optional<ProcessId> pid;
  std::chrono::milliseconds budget;
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  bool abandoned = false;  // the asking thread stopped waiting
  bool result = false;
};

gboolean run_handoff(gpointer data) {
  auto& call = **static_cast<std::shared_ptr<Handoff>*>(data);
  {
    std::lock_guard lock(call.mutex);
    if (call.abandoned) return G_SOURCE_REMOVE;
  }
  const bool result = check_focused(call.pid, call.budget);
  {
    std::lock_guard lock(call.mutex);
    call.result = result;
    call.done = true;
  }
  call.done_cv.notify_one();
  return G_SOURCE_REMOVE;
}

}  // namespace

// libatspi is not thread-safe, and in a GTK program it is shared with GTK's
// accessibility bridge: one bus connection, one cache, watches and sources
// on the default main context, all driven by the thread that runs that
// context. Called from the paste worker beside a running GTK loop it raced
// the bridge and could abort the process inside libdbus. So the check runs
// on that context's thread; only when no thread runs it (no GTK loop, as in
// paste_once) does it run here, holding the context meanwhile.
bool focused_is_password_text(std::optional<ProcessId> pid, std::chrono::milliseconds budget) {
  GMainContext* main = g_main_context_default();
  if (g_main_context_acquire(main)) {
    const bool result = check_focused(pid, budget);
    g_main_context_release(main);
    return result;
  }
  auto call = std::make_shared<Handoff>();
  call->pid = pid;
  call->budget = budget;
  g_main_context_invoke_full(main, G_PRIORITY_HIGH, &run_handoff, new std::shared_ptr<Handoff>(call),
                             [](gpointer data) { delete static_cast<std::shared_ptr<Handoff>*>(data); });
  // The check itself keeps to its budget; a loop too busy to start it in
  // time counts like an application that does not answer.
  std::unique_lock lock(call->mutex);
  if (!call->done_cv.wait_for(lock, 2 * budget + std::chrono::milliseconds(500), [&] { return call->done; })) {
    call->abandoned = true;
    return false;
  }
  return call->result;
}

}  // namespace nimbra::paste::x11
