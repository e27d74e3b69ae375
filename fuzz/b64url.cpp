// base64url both ways: decoding arbitrary text, and encoding arbitrary bytes.
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>

#include "fuzz_support.h"
#include "lib/b64url.h"

namespace {

constexpr std::string_view Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int digit(char c) {
  const std::size_t at = Alphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nimbra;
  const std::string_view text = fuzz::as_text(data, size);

  // The input as text to decode.
  const bool well_formed = text.size() % 4 != 1 && std::all_of(text.begin(), text.end(), [](char c) {
    return digit(c) >= 0;
  });
  const auto decoded = core::b64url_decode(text);
  FUZZ_CHECK(decoded.has_value() == well_formed);
  if (decoded) {
    FUZZ_CHECK(decoded->size() == text.size() * 6 / 8);
    const std::string again = core::b64url_encode(*decoded);
    // Encoding gives the same text except for the spare low bits of the last
    // character, which decoding ignores and encoding leaves at zero.
    FUZZ_CHECK(again.size() == text.size());
    if (!text.empty()) {
      const std::size_t last = text.size() - 1;
      FUZZ_CHECK(again.compare(0, last, text.substr(0, last)) == 0);
      const int spare = static_cast<int>(text.size() * 6 % 8);
      const int mask = ~((1 << spare) - 1) & 63;
      FUZZ_CHECK(digit(again[last]) == (digit(text[last]) & mask));
    }
    FUZZ_CHECK(core::b64url_decode(again) == decoded);
  }

  // The input as bytes to encode.
  const std::span<const std::uint8_t> bytes(data, size);
  const std::string encoded = core::b64url_encode(bytes);
  FUZZ_CHECK(encoded.size() == core::b64url_encoded_size(size));
  FUZZ_CHECK(std::all_of(encoded.begin(), encoded.end(), [](char c) { return digit(c) >= 0; }));
  const auto back = core::b64url_decode(encoded);
  FUZZ_CHECK(back && std::equal(back->begin(), back->end(), bytes.begin(), bytes.end()));
  return 0;
}
