/*
 * Builds the tray's status text from the session status, the queue length and the paste switch.
 * display_lines only computes the strings, so it can be checked without a desktop, and
 * refresh_display writes them to the menu and tooltip. The tooltip is trimmed by
 * cut_to_utf16_units.
 */
#include "tray/display.h"

#include "lib/utf8.h"

namespace nimbra::shell {

DisplayLines display_lines(const TrayStatus& status, std::size_t queued, bool paste_on) {
  DisplayLines out;
  out.status_line = status.status;
  // Waiting texts matter more to the user than how the last paste went.
  if (queued > 0) {
    // With status "online", 2 queued and paste on, the line reads "online · 2 queued · paste on".
    out.status_line += Separator + std::to_string(queued) + " queued";
  } else if (status.last_outcome) {
    out.status_line += Separator + *status.last_outcome;
  }
  out.status_line += Separator;
  out.status_line += paste_on ? "paste on" : "paste off";
  if (status.code) {
    out.code_line = "Code " + *status.code;
    out.unpair_enabled = true;
    // The tooltip is "Nimbra · " plus the status line, cut to 127 UTF-16 units.
    out.tooltip = std::string(cut_to_utf16_units("Nimbra" + std::string(Separator) + out.status_line, TooltipUnits));
  } else {
    out.code_line = "not paired";
    out.unpair_enabled = false;
    out.tooltip = "Nimbra \xE2\x80\x94 not paired";
  }
  return out;
}

void refresh_display(Desktop& desktop, const TrayStatus& status, std::size_t queued, bool paste_on) {
  const DisplayLines lines = display_lines(status, queued, paste_on);
  desktop.set_item_text(MenuItem::Status, lines.status_line);
  desktop.set_item_text(MenuItem::Code, lines.code_line);
  desktop.set_item_enabled(MenuItem::Unpair, lines.unpair_enabled);
  desktop.set_tooltip(lines.tooltip);
}

std::string_view cut_to_utf16_units(std::string_view text, std::size_t units) {
  std::size_t used = 0;
  std::size_t end = 0;
  while (end < text.size()) {
    const std::size_t length = core::utf8_sequence_length(text.substr(end));
    const std::size_t step = length == 0 ? 1 : length;
    // With units 3 and text "ab" followed by a 4-byte character, a and b use 2 units and the
    // character would need 4, so "ab" is returned.
    const std::size_t cost = length == 4 ? 2 : 1;  // beyond U+FFFF: a surrogate pair
    if (used + cost > units) break;
    used += cost;
    end += step;
  }
  return text.substr(0, end);
}

}  // namespace nimbra::shell
