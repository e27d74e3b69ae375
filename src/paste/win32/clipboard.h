// The Win32 clipboard in plain Unicode text (CF_UNICODETEXT), the part of
// the platform that runs while the engine holds the clipboard open.
#pragma once

#include <windows.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace nimbra::paste::win32 {

// The registered formats a transient entry carries beside its text, so that
// clipboard viewers, managers and the system's history leave it alone.
// A format whose registration failed is 0 and is left out.
struct MarkerFormats {
  UINT viewer_ignore = 0;         // "CF_CLIPBOARD_VIEWER_IGNORE", DWORD 1
  UINT viewer_ignore_common = 0;  // "Clipboard Viewer Ignore", DWORD 1
  UINT exclude_monitor = 0;       // "ExcludeClipboardContentFromMonitorProcessing", DWORD 1
  UINT history = 0;               // "CanIncludeInClipboardHistory", DWORD 0
  UINT cloud = 0;                 // "CanUploadToCloudClipboard", DWORD 0
};

// Registered once per process, on first use, thread-safely.
const MarkerFormats& marker_formats();

// A CF_UNICODETEXT block's text: the whole units (an odd last byte is not
// one) up to the first NUL unit, or all of them when there is none, with
// unpaired surrogates as U+FFFD. Nothing for a block below 2 bytes.
std::optional<std::string> text_of_block(const void* bytes, std::size_t size);

// Only while open. The text up to the first NUL unit; unpaired surrogates
// become U+FFFD. Nothing when there is no Unicode text or it cannot be had.
std::optional<std::string> read_open_clipboard_text();

// Only while open. Empties the clipboard and sets `utf8` as CF_UNICODETEXT,
// with `marker` the marker formats first. Every memory block the clipboard
// did not take is freed before returning.
bool write_open_clipboard_text(std::string_view utf8, bool marker);

}  // namespace nimbra::paste::win32
