// The status display: the first two menu lines, "Unpair" and the tooltip.
// Event-loop thread only.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "tray/desktop.h"

namespace nimbra::shell {

inline constexpr char Separator[] = " \xC2\xB7 ";  // space, U+00B7, space
inline constexpr std::size_t TooltipUnits = 127;   // UTF-16 units, as tray areas count them

struct TrayStatus {
  std::string status;
  std::optional<std::string> code;
  std::optional<std::string> last_outcome;
};

// What refresh_display writes, computed without touching the desktop.
struct DisplayLines {
  std::string status_line;
  std::string code_line;
  bool unpair_enabled = false;
  std::string tooltip;
};

DisplayLines display_lines(const TrayStatus& status, std::size_t queued, bool paste_on);

void refresh_display(Desktop& desktop, const TrayStatus& status, std::size_t queued, bool paste_on);

// The longest prefix of `text` that fits in `units` UTF-16 units, never
// ending inside a character (so never between the halves of a surrogate
// pair). A malformed byte counts as one unit and is kept as it is.
std::string_view cut_to_utf16_units(std::string_view text, std::size_t units);

}  // namespace nimbra::shell
