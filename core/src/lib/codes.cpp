#include "lib/codes.h"

namespace nimbra::core {

std::string normalize_code(std::string_view code) {
  // Every byte of a multi-byte UTF-8 sequence is >= 0x80, so keeping ASCII
  // letters and digits byte by byte drops exactly the non-ASCII characters.
  std::string out;
  for (const char c : code) {
    if (c >= '0' && c <= '9') out += c;
    else if (c >= 'A' && c <= 'Z') out += c;
    else if (c >= 'a' && c <= 'z') out += static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

double code_strength_bits(std::string_view canonical_code) {
  return static_cast<double>(canonical_code.size()) * BitsPerCodeChar;
}

}  // namespace nimbra::core
