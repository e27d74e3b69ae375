// How the desktop probe and its driver carry text over the pipe: the UTF-8
// bytes in hex, so any character survives a line-based channel.
#pragma once

#include <string>
#include <string_view>

namespace nimbra::shell::win32::testing {

inline std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

inline std::string unhex(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
  return out;
}

}  // namespace nimbra::shell::win32::testing
