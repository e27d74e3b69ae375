// A GTK window in a process of its own that receives pasted and typed text.
//   paste_gtk_fixture text|password
// Prints "window <xid> pid <pid>" once shown, then answers stdin lines:
//   "state" -> "active 0|1"; "dump" -> "text <hex of the content>";
//   "stall MS" -> "stalling", then handles nothing for MS milliseconds, as a
//   program on a busy machine would; "quit".
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

GtkWidget* window = nullptr;
GtkWidget* field = nullptr;
bool password = false;

std::string content() {
  if (password) return gtk_entry_get_text(GTK_ENTRY(field));
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(field));
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(buffer, &start, &end);
  gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, TRUE);
  std::string out = text;
  g_free(text);
  return out;
}

gboolean on_stdin(GIOChannel* channel, GIOCondition, gpointer) {
  gchar* line = nullptr;
  gsize length = 0;
  if (g_io_channel_read_line(channel, &line, &length, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    gtk_main_quit();
    return FALSE;
  }
  std::string command(line, length);
  g_free(line);
  while (!command.empty() && command.back() == '\n') command.pop_back();
  if (command == "state") {
    std::printf("active %d\n", gtk_window_is_active(GTK_WINDOW(window)) && gtk_widget_has_focus(field) ? 1 : 0);
  } else if (command == "dump") {
    std::string hex;
    char buf[3];
    for (unsigned char c : content()) {
      std::snprintf(buf, sizeof buf, "%02x", c);
      hex += buf;
    }
    std::printf("text %s\n", hex.c_str());
  } else if (command.rfind("stall ", 0) == 0) {
    std::printf("stalling\n");
    std::fflush(stdout);
    g_usleep(static_cast<gulong>(std::stoul(command.substr(6))) * 1000);
  } else if (command == "quit") {
    gtk_main_quit();
  }
  std::fflush(stdout);
  return TRUE;
}

gboolean on_mapped(GtkWidget* widget, GdkEvent*, gpointer) {
  gtk_widget_grab_focus(field);
  std::printf("window %lu pid %d\n", static_cast<unsigned long>(gdk_x11_window_get_xid(gtk_widget_get_window(widget))),
              static_cast<int>(getpid()));
  std::fflush(stdout);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  password = argc > 1 && std::strcmp(argv[1], "password") == 0;
  gtk_init(&argc, &argv);
  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
  if (password) {
    field = gtk_entry_new();
    gtk_entry_set_visibility(GTK_ENTRY(field), FALSE);
  } else {
    field = gtk_text_view_new();
  }
  gtk_container_add(GTK_CONTAINER(window), field);
  g_signal_connect(window, "map-event", G_CALLBACK(on_mapped), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, GIOCondition(G_IO_IN | G_IO_HUP), on_stdin, nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
