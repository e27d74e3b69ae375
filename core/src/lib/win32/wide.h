// UTF-8 <-> the UTF-16 of the Win32 wide calls, through the one UTF module;
// for win32/ files only, where wchar_t is a UTF-16 unit.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/utf8.h"

namespace nimbra::core::win32 {

inline std::wstring to_wide(std::string_view utf8) {
  const std::u16string units = core::utf8_to_utf16(utf8);
  return std::wstring(units.begin(), units.end());
}

// Nothing when the text holds an unpaired surrogate (not valid Unicode).
inline std::optional<std::string> from_wide(std::wstring_view wide) {
  const std::u16string units(wide.begin(), wide.end());
  return core::utf16_to_valid_utf8(units);
}

// For text only shown to people: an unpaired surrogate becomes U+FFFD.
inline std::string from_wide_lenient(std::wstring_view wide) {
  const std::u16string units(wide.begin(), wide.end());
  return core::utf16_to_utf8(units);
}

}  // namespace nimbra::core::win32
