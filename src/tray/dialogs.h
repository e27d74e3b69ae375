// Modal dialogs with the contracts of tinyfd_inputBox and tinyfd_messageBox,
// one implementation per desktop (linux/, win32/), chosen by linking. The
// window title is exactly the given title, so scripted tests can find the
// dialog by name. Text in and out is UTF-8.
//
// Thread rule: the desktop's thread only. Both run a modal loop until
// answered.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nimbra::shell {

// The entered text, or nothing when cancelled or closed. The field is plain
// and visible.
std::optional<std::string> run_input_box(std::string_view title, std::string_view message,
                                         std::string_view default_input);

// dialog_type: "ok", "okcancel", "yesno" or "yesnocancel"; icon_type: "info",
// "warning", "error" or "question". Gives 1 for ok/yes, 2 for no in
// "yesnocancel", 0 for everything else (no, cancel, closed). default_button
// uses the same numbers to pick the button that Return presses.
int run_message_box(std::string_view title, std::string_view message, std::string_view dialog_type,
                    std::string_view icon_type, int default_button);

}  // namespace nimbra::shell
