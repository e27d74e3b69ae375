/*
 * Builds the tray menu's initial entries from the saved pairing, the paste mode and the paste
 * method. Each entry carries a kind, a click id, a label, two flags and an optional MenuItem
 * handle used later to update it. Unpair's fourth field follows paired, and the method items take
 * ctrlv and its negation in the fifth field, so exactly one of them is ticked.
 */
#include "main/menu.h"

namespace nimbra::shell {

std::vector<MenuEntry> build_menu(bool paired, bool paste_mode, paste::PasteMethod method) {
  using Kind = MenuEntry::Kind;
  // Any method other than CtrlV ticks the Unicode item.
  const bool ctrlv = method == paste::PasteMethod::CtrlV;
  // The two status lines are never clickable; refresh_display fills them.
  return {
      {Kind::Plain, "", "starting\xE2\x80\xA6", false, false, MenuItem::Status},
      {Kind::Plain, "", "", false, false, MenuItem::Code},
      {Kind::Separator, "", "", true, false, std::nullopt},
      {Kind::Plain, menu_id::Pair, "Pair with a code\xE2\x80\xA6", true, false, MenuItem::Pair},
      {Kind::Plain, menu_id::Unpair, "Unpair", paired, false, MenuItem::Unpair},
      {Kind::Check, menu_id::Paste, "Paste at cursor", true, paste_mode, MenuItem::Paste},
      {Kind::SubmenuBegin, "", "Paste method", true, false, std::nullopt},
      {Kind::Check, menu_id::MethodCtrlV, "Ctrl+V", true, ctrlv, MenuItem::MethodCtrlV},
      {Kind::Check, menu_id::MethodUnicode, "Type characters", true, !ctrlv, MenuItem::MethodUnicode},
      {Kind::SubmenuEnd, "", "", true, false, std::nullopt},
      {Kind::Separator, "", "", true, false, std::nullopt},
      {Kind::Plain, menu_id::Quit, "Quit", true, false, MenuItem::Quit},
  };
}

}  // namespace nimbra::shell
