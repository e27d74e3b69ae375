/*
 * Tests how the tray's visible text is built from a pairing status, the count of queued items and
 * whether paste is on. display_lines gives the status line, the code line, whether Unpair is
 * enabled and the tooltip; refresh_display pushes the same values into a Desktop, checked here
 * through FakeDesktop's recorded maps. The tooltip is the only text that gets cut: to 127 UTF-16
 * units in all, through cut_to_utf16_units, which never splits a character.
 */
#include "tray/display.h"

#include <gtest/gtest.h>

#include "tray/tests/fake_desktop.h"

namespace nimbra::shell {
namespace {

// Joins the parts of every line; it counts as three UTF-16 units in the 9-unit tooltip prefix
// worked out below.
const std::string Dot = " \xC2\xB7 ";
const std::string Ellipsis = "\xE2\x80\xA6";
const std::string Emoji = "\xF0\x9F\x98\x80";  // U+1F600: two UTF-16 units

TEST(Display, Lines) {
  struct Case {
    const char* name;
    TrayStatus status;
    std::size_t queued;
    bool paste_on;
    DisplayLines expected;
  };
  const std::string linked = "linked" + Dot + "1 channel";
  // Without a code the tooltip takes a fixed form whatever the status says, as ended_without_code
  // shows, and Unpair is disabled. A queued count above zero takes the outcome's place ("3 queued"
  // instead of "copied"). An empty code still counts as a code: "Code " with Unpair enabled.
  const Case cases[] = {
      {"not_paired", {"not paired", std::nullopt, std::nullopt}, 0, false,
       {"not paired" + Dot + "paste off", "not paired", false, "Nimbra \xE2\x80\x94 not paired"}},
      {"paired_pasted",
       {linked, "AB12CD", "pasted"},
       0,
       true,
       {linked + Dot + "pasted" + Dot + "paste on", "Code AB12CD", true,
        "Nimbra" + Dot + linked + Dot + "pasted" + Dot + "paste on"}},
      {"queue_count_hides_outcome",
       {"connecting" + Ellipsis, "AB12CD", "copied"},
       3,
       false,
       {"connecting" + Ellipsis + Dot + "3 queued" + Dot + "paste off", "Code AB12CD", true,
        "Nimbra" + Dot + "connecting" + Ellipsis + Dot + "3 queued" + Dot + "paste off"}},
      {"ended_without_code",
       {"code expired", std::nullopt, "pasted"},
       0,
       false,
       {"code expired" + Dot + "pasted" + Dot + "paste off", "not paired", false, "Nimbra \xE2\x80\x94 not paired"}},
      {"empty_code_is_a_code",
       {"s", "", std::nullopt},
       0,
       true,
       {"s" + Dot + "paste on", "Code ", true, "Nimbra" + Dot + "s" + Dot + "paste on"}},
  };
  // SCOPED_TRACE names the case in any failure, since all cases share these four checks.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DisplayLines lines = display_lines(c.status, c.queued, c.paste_on);
    EXPECT_EQ(lines.status_line, c.expected.status_line);
    EXPECT_EQ(lines.code_line, c.expected.code_line);
    EXPECT_EQ(lines.unpair_enabled, c.expected.unpair_enabled);
    EXPECT_EQ(lines.tooltip, c.expected.tooltip);
  }
}

// The menu's status line keeps all 200 characters; only the tooltip is cut, to 9 + 118 = 127
// units.
TEST(Display, LongStatusCutOnlyInTooltip) {
  const std::string status(200, 's');
  testing::FakeDesktop desktop;
  refresh_display(desktop, TrayStatus{status, "AB12CD", std::nullopt}, 0, true);
  EXPECT_EQ(desktop.text[MenuItem::Status], status + Dot + "paste on");
  EXPECT_EQ(desktop.text[MenuItem::Code], "Code AB12CD");
  EXPECT_TRUE(desktop.enabled[MenuItem::Unpair]);
  // "Nimbra" + " · " take 9 units, leaving 118 for the line.
  EXPECT_EQ(desktop.tooltip, "Nimbra" + Dot + std::string(118, 's'));

  // A second refresh on the same desktop must turn Unpair off again once the code is gone.
  refresh_display(desktop, TrayStatus{"not paired", std::nullopt, std::nullopt}, 0, false);
  EXPECT_FALSE(desktop.enabled[MenuItem::Unpair]);
  EXPECT_EQ(desktop.tooltip, "Nimbra \xE2\x80\x94 not paired");
}

TEST(Display, TooltipNeverSplitsSurrogatePair) {
  // 117 ASCII units after the prefix, then a character needing two units:
  // only one unit is left, so the character must go entirely.
  const std::string status = std::string(117, 'a') + Emoji + "tail";
  // 9 + 117 = 126 units, so the emoji is dropped, and "tail" after it goes as well.
  const DisplayLines lines = display_lines(TrayStatus{status, "C", std::nullopt}, 0, false);
  EXPECT_EQ(lines.tooltip, "Nimbra" + Dot + std::string(117, 'a'));
}

TEST(CutToUtf16Units, Table) {
  struct Case {
    std::string text;
    std::size_t units;
    std::string expected;
  };
  const std::string e_acute = "\xC3\xA9";     // 2 bytes, 1 unit
  const std::string em_dash = "\xE2\x80\x94";  // 3 bytes, 1 unit
  // Emoji + Emoji with 3 units keeps one emoji: the second needs 2 units but only 1 is left.
  const Case cases[] = {
      {"abc", 5, "abc"},
      {"abcdef", 3, "abc"},
      {e_acute + em_dash + "x", 2, e_acute + em_dash},
      {"a" + Emoji + "b", 3, "a" + Emoji},
      {"a" + Emoji + "b", 2, "a"},
      {Emoji + Emoji, 3, Emoji},
      {"a\xFF" "bc", 2, "a\xFF"},  // a stray byte counts as one unit
      {"", 4, ""},
      {"abc", 0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(cut_to_utf16_units(c.text, c.units), c.expected) << c.text;
}

}  // namespace
}  // namespace nimbra::shell
