/*
 * Runs the GTK versions of the two dialogs. Each one builds a modal dialog with no parent window,
 * raises it with bring_forward, and blocks in gtk_dialog_run's nested loop until it is answered.
 * It then destroys the widget and turns the GTK response into the tinyfd-style result.
 */
#include "tray/dialogs.h"

#include <gtk/gtk.h>

#include <vector>

namespace nimbra::shell {

namespace {

// A string_view need not end in NUL, so GTK gets c_str() from a copy. The temporary lives until
// the end of the full call expression.
std::string owned(std::string_view text) { return std::string(text); }

// A tray program has no window of its own to lean on, so a dialog must
// raise itself or it may open behind the window the user is working in.
void bring_forward(GtkWidget* dialog) {
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  // Showing the dialog in the taskbar gives the user a way back to it if it does get hidden.
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(dialog), FALSE);
  gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace

std::optional<std::string> run_input_box(std::string_view title, std::string_view message,
                                         std::string_view default_input) {
  GtkWidget* dialog = gtk_dialog_new_with_buttons(owned(title).c_str(), nullptr, GTK_DIALOG_MODAL, "_Cancel",
                                                  GTK_RESPONSE_CANCEL, "_OK", GTK_RESPONSE_OK, nullptr);
  gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);

  GtkWidget* box = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
  gtk_container_set_border_width(GTK_CONTAINER(box), 12);
  gtk_box_set_spacing(GTK_BOX(box), 8);
  GtkWidget* label = gtk_label_new(owned(message).c_str());
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
  gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
  GtkWidget* entry = gtk_entry_new();
  gtk_entry_set_text(GTK_ENTRY(entry), owned(default_input).c_str());
  gtk_entry_set_visibility(GTK_ENTRY(entry), TRUE);
  // Return in the field triggers the default response, OK.
  gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
  gtk_entry_set_width_chars(GTK_ENTRY(entry), 32);
  gtk_box_pack_start(GTK_BOX(box), entry, FALSE, FALSE, 0);
  gtk_widget_show_all(box);
  gtk_widget_grab_focus(entry);
  bring_forward(dialog);

  std::optional<std::string> result;
  // The text is copied out before destroy, because the entry's buffer belongs to the widget.
  // Cancel, Escape or closing the window leave the result empty.
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_OK) result = gtk_entry_get_text(GTK_ENTRY(entry));
  gtk_widget_destroy(dialog);
  return result;
}

int run_message_box(std::string_view title, std::string_view message, std::string_view dialog_type,
                    std::string_view icon_type, int default_button) {
  GtkMessageType kind = GTK_MESSAGE_INFO;
  if (icon_type == "warning") kind = GTK_MESSAGE_WARNING;
  else if (icon_type == "error") kind = GTK_MESSAGE_ERROR;
  else if (icon_type == "question") kind = GTK_MESSAGE_QUESTION;

  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, kind, GTK_BUTTONS_NONE, "%s", owned(message).c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), owned(title).c_str());

  // Responses carry the tinyfd return value directly.
  struct Button {
    const char* label;
    int value;
  };
  std::vector<Button> buttons;
  // Response ids are the tinyfd values themselves. Cancel and No share 0, except for No in
  // "yesnocancel", which is 2. Any unknown dialog_type falls back to a single OK.
  if (dialog_type == "yesno") buttons = {{"_No", 0}, {"_Yes", 1}};
  else if (dialog_type == "yesnocancel") buttons = {{"_Cancel", 0}, {"_No", 2}, {"_Yes", 1}};
  else if (dialog_type == "okcancel") buttons = {{"_Cancel", 0}, {"_OK", 1}};
  else buttons = {{"_OK", 1}};

  GtkWidget* default_widget = nullptr;
  for (const auto& b : buttons) {
    GtkWidget* w = gtk_dialog_add_button(GTK_DIALOG(dialog), b.label, b.value);
    // When default_button matches no value, for example 0 with "ok" or 5 with "yesno", the last
    // button is used (OK or Yes).
    if (b.value == default_button) default_widget = w;
  }
  // "ok" alone has no 0 button; its only button is the default then.
  if (!default_widget) default_widget = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), buttons.back().value);
  int default_value = buttons.back().value;
  // This finds the response value behind the chosen default widget, so that the dialog's default
  // response and the focused button agree.
  for (const auto& b : buttons)
    if (gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), b.value) == default_widget) default_value = b.value;
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), default_value);
  // A widget must be allowed to be the default before grab_default can take effect.
  gtk_widget_set_can_default(default_widget, TRUE);
  gtk_widget_grab_default(default_widget);
  gtk_widget_grab_focus(default_widget);
  bring_forward(dialog);

  // On Escape or a window-manager close, GTK returns a negative response id. The button values are
  // never negative.
  int response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // Closing the window (Escape, the window manager) counts as cancel.
  return response >= 0 ? response : 0;
}

}  // namespace nimbra::shell
