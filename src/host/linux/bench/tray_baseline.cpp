// The smallest program with a tray item on this desktop: GTK, the tray and
// its menu, and an idle loop. The footprint benchmark measures nimbra-host
// against it.
#include <gtk/gtk.h>

#include <cstdio>
#include <vector>

#include "tray/linux/gtk_desktop.h"

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    std::fputs("no display\n", stderr);
    return 1;
  }
  using nimbra::shell::MenuEntry;
  nimbra::shell::gtk::GtkDesktop desktop;
  std::vector<std::uint8_t> icon(32 * 32 * 4, 0xff);
  std::vector<MenuEntry> menu = {
      {MenuEntry::Kind::Plain, "", "idle", false, false, nimbra::shell::MenuItem::Status},
      {MenuEntry::Kind::Plain, "quit", "Quit", true, false, nimbra::shell::MenuItem::Quit},
  };
  auto [clicks, received] = nimbra::base::make_channel<std::string>();
  if (!desktop.create_tray(icon, menu, "baseline", clicks)) {
    std::fputs("tray icon\n", stderr);
    return 1;
  }
  // Clicks are polled only by a test harness; none arrive while idle.
  return desktop.run([](nimbra::shell::LoopEvent) {});
}
