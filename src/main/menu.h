// The tray menu as built at start-up: two status lines, the commands, the
// paste-method submenu and "Quit".
#pragma once

#include <vector>

#include "paste/paste_job.h"
#include "tray/desktop.h"

namespace nimbra::shell {

// Ids that a click delivers.
namespace menu_id {
inline constexpr char Pair[] = "pair";
inline constexpr char Unpair[] = "unpair";
inline constexpr char Paste[] = "paste";
inline constexpr char MethodCtrlV[] = "m-ctrlv";
inline constexpr char MethodUnicode[] = "m-unicode";
inline constexpr char Quit[] = "quit";
}  // namespace menu_id

// Top to bottom, with the states of a fresh start.
std::vector<MenuEntry> build_menu(bool paired, bool paste_mode, paste::PasteMethod method);

}  // namespace nimbra::shell
