/*
 * Checks that build_menu returns one fixed layout of twelve rows, matching each row's kind, id,
 * text and item, and that each row's enabled and checked flags follow the paired state, paste mode
 * and paste method passed in. Two cases flip every input at once, so each flag is seen in both
 * states.
 */
#include "main/menu.h"

#include <gtest/gtest.h>

#include <string>

namespace nimbra::shell {
namespace {

// Appended to the status row's start-up text and to the pair label.
const std::string Ellipsis = "\xE2\x80\xA6";

TEST(Menu, LayoutAndInitialStates) {
  using Kind = MenuEntry::Kind;
  // The fixed part of one expected entry; item is empty for separators and submenu brackets, which
  // no click maps to.
  struct Row {
    Kind kind;
    std::string id, text;
    std::optional<MenuItem> item;
  };
  // Compared index by index, so the order matters: rows 0 and 1 are the status and code lines that
  // the enabled check below treats as never enabled.
  const std::vector<Row> layout = {
      {Kind::Plain, "", "starting" + Ellipsis, MenuItem::Status},
      {Kind::Plain, "", "", MenuItem::Code},
      {Kind::Separator, "", "", std::nullopt},
      {Kind::Plain, "pair", "Pair with a code" + Ellipsis, MenuItem::Pair},
      {Kind::Plain, "unpair", "Unpair", MenuItem::Unpair},
      {Kind::Check, "paste", "Paste at cursor", MenuItem::Paste},
      {Kind::SubmenuBegin, "", "Paste method", std::nullopt},
      {Kind::Check, "m-ctrlv", "Ctrl+V", MenuItem::MethodCtrlV},
      {Kind::Check, "m-unicode", "Type characters", MenuItem::MethodUnicode},
      {Kind::SubmenuEnd, "", "", std::nullopt},
      {Kind::Separator, "", "", std::nullopt},
      {Kind::Plain, "quit", "Quit", MenuItem::Quit},
  };
  struct Case {
    bool paired, paste_mode;
    paste::PasteMethod method;
  };
  // The first case is unpaired, paste off and CtrlV; the second is paired, paste on and Unicode.
  // Together they show every flag both true and false.
  for (const Case c : {Case{false, false, paste::PasteMethod::CtrlV}, Case{true, true, paste::PasteMethod::Unicode}}) {
    const auto menu = build_menu(c.paired, c.paste_mode, c.method);
    // ASSERT rather than EXPECT, so that a shorter menu stops the test before the loop indexes
    // past its end.
    ASSERT_EQ(menu.size(), layout.size());
    for (std::size_t i = 0; i < menu.size(); ++i) {
      // Names the row and the case in any failure message, since both cases run through the same
      // assertions.
      SCOPED_TRACE("row " + std::to_string(i) + (c.paired ? " paired" : " unpaired"));
      EXPECT_EQ(menu[i].kind, layout[i].kind);
      EXPECT_EQ(menu[i].id, layout[i].id);
      EXPECT_EQ(menu[i].text, layout[i].text);
      EXPECT_EQ(menu[i].item, layout[i].item);
      const bool status_line = i < 2;
      // The first two rows are never enabled, Unpair is enabled only when paired, and every other
      // row, separators included, is enabled.
      const bool expected_enabled = status_line ? false : (layout[i].item == MenuItem::Unpair ? c.paired : true);
      EXPECT_EQ(menu[i].enabled, expected_enabled);
      // Only Paste and the two method rows can be checked. For example, with method Unicode,
      // m-unicode is checked and m-ctrlv is not.
      bool expected_check = false;
      if (layout[i].item == MenuItem::Paste) expected_check = c.paste_mode;
      if (layout[i].item == MenuItem::MethodCtrlV) expected_check = c.method == paste::PasteMethod::CtrlV;
      if (layout[i].item == MenuItem::MethodUnicode) expected_check = c.method == paste::PasteMethod::Unicode;
      EXPECT_EQ(menu[i].checked, expected_check);
    }
  }
}

}  // namespace
}  // namespace nimbra::shell
