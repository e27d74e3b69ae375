// Delivering one text to the application that has the keyboard focus.
//
// Thread rule: paste worker only; calls never overlap.
#pragma once

#include <cstdint>
#include <string_view>

#include "paste/paste_job.h"
#include "paste/platform.h"

namespace nimbra::paste {

// The only results of paste_text; static strings shown in the tooltip.
namespace outcome {
inline constexpr std::string_view Pasted = "pasted";
inline constexpr std::string_view Copied = "copied";
inline constexpr std::string_view ClipboardBusy = "clipboard busy";
inline constexpr std::string_view TargetElevatedCopied = "target elevated \u2014 copied";
inline constexpr std::string_view TargetElevated = "target elevated";
inline constexpr std::string_view PasswordFieldCopied = "password field \u2014 copied";
inline constexpr std::string_view PasswordField = "password field";
}  // namespace outcome

// Gives the target time to notice the new clipboard content before the keys.
inline constexpr std::uint32_t BeforeKeysMs = 80;
// Lets the target read the clipboard before the user's text is put back.
inline constexpr std::uint32_t AfterKeysMs = 250;

// Tests the target, then places `text` on the clipboard and sends Ctrl+V or
// types it, and puts the user's clipboard text back unless someone else
// wrote the clipboard meanwhile. With `paste` false only the clipboard is
// written. Never fails otherwise: every failure is an outcome text.
std::string_view paste_text(PastePlatform& platform, std::string_view text, PasteMethod method, bool paste);

void press_ctrl_v(PastePlatform& platform);
// Line feed and carriage return each give one Enter press; everything else
// is typed as UTF-16 Unicode key events.
void type_unicode(PastePlatform& platform, std::string_view text);

}  // namespace nimbra::paste
