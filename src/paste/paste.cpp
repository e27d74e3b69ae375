#include "paste/paste.h"

#include <optional>
#include <string>

#include "paste/clipboard.h"
#include "lib/utf8.h"

namespace nimbra::paste {

namespace {

// The marker is left off copy-only entries: the user is meant to paste
// them by hand, so history tools may keep them.
std::string_view copy_only(PastePlatform& platform, std::string_view text, std::string_view copied,
                           std::string_view failed) {
  return write_clipboard_text(platform, text, false) ? copied : failed;
}

bool target_elevated_above_us(PastePlatform& platform) {
  const auto pid = platform.foreground_process();
  if (!pid || *pid == 0) return false;
  if (platform.process_elevation(*pid) != Elevation::Yes) return false;
  // Our own elevation unknown counts as not elevated: typing into an
  // elevated process from an unprivileged one is what must not happen.
  return platform.own_elevation() != Elevation::Yes;
}

void key(PastePlatform& platform, std::uint16_t vk, std::uint16_t scan, std::uint32_t flags,
         std::uint32_t wait_ms) {
  platform.inject_key(KeyEvent{vk, scan, flags});
  if (wait_ms != 0) platform.sleep_ms(wait_ms);
}

}  // namespace

void press_ctrl_v(PastePlatform& platform) {
  key(platform, VkControl, 0, KeyDown, 25);
  key(platform, VkV, 0, KeyDown, 10);
  key(platform, VkV, 0, KeyUp, 10);
  key(platform, VkControl, 0, KeyUp, 30);
}

void type_unicode(PastePlatform& platform, std::string_view text) {
  for (char32_t cp : core::decode_utf8(text)) {
    if (cp == U'\n' || cp == U'\r') {
      key(platform, VkReturn, 0, KeyDown, 6);
      key(platform, VkReturn, 0, KeyUp, 14);
      continue;
    }
    char16_t units[2];
    int count = 1;
    if (cp >= 0x10000) {
      units[0] = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      units[1] = static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
      count = 2;
    } else {
      units[0] = static_cast<char16_t>(cp);
    }
    for (int i = 0; i < count; ++i) {
      key(platform, 0, units[i], KeyUnicode, 1);
      key(platform, 0, units[i], KeyUnicode | KeyUp, 0);
    }
    platform.sleep_ms(2);
  }
}

std::string_view paste_text(PastePlatform& platform, std::string_view text, PasteMethod method, bool paste) {
  if (!paste) return copy_only(platform, text, outcome::Copied, outcome::ClipboardBusy);

  if (target_elevated_above_us(platform))
    return copy_only(platform, text, outcome::TargetElevatedCopied, outcome::TargetElevated);

  if (platform.focused_is_password())
    return copy_only(platform, text, outcome::PasswordFieldCopied, outcome::PasswordField);

  std::optional<std::string> saved = read_clipboard_text(platform);
  // No key may follow a failed write: the target would paste whatever the
  // clipboard held before, possibly the user's own secret.
  if (!write_clipboard_text(platform, text, true)) return outcome::ClipboardBusy;
  const std::uint32_t seq = clipboard_sequence(platform);

  platform.sleep_ms(BeforeKeysMs);
  if (method == PasteMethod::Unicode) {
    type_unicode(platform, text);
  } else {
    press_ctrl_v(platform);
  }
  platform.sleep_ms(AfterKeysMs);

  if (saved && clipboard_sequence(platform) == seq) (void)write_clipboard_text(platform, *saved, false);
  return outcome::Pasted;
}

}  // namespace nimbra::paste
