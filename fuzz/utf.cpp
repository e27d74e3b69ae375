// The UTF-8 checks and the UTF-8/UTF-16 conversions of core on arbitrary
// bytes; the input also serves as UTF-16 code units.
#include <algorithm>
#include <optional>
#include <string>

#include "fuzz_support.h"
#include "lib/utf8.h"
#include "session/envelope.h"

namespace {

using namespace nimbra;

bool is_scalar(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

std::string encode_all(const std::u32string& scalars) {
  std::string out;
  for (const char32_t c : scalars) out += core::encode_utf8(c);
  return out;
}

bool well_formed_utf16(std::u16string_view units) {
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (units[i] >= 0xD800 && units[i] <= 0xDBFF) {
      if (i + 1 == units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (units[i] >= 0xDC00 && units[i] <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::as_text(data, size);

  // core: the checker, the sequence reader and the repair agree.
  const bool valid = core::is_valid_utf8(bytes);
  const std::string repaired = core::to_valid_utf8(bytes);
  FUZZ_CHECK(core::is_valid_utf8(repaired));
  FUZZ_CHECK((repaired == bytes) == valid);
  if (!bytes.empty()) {
    const std::size_t first = core::utf8_sequence_length(bytes);
    FUZZ_CHECK(first <= 4 && first <= bytes.size());
    if (first > 0) FUZZ_CHECK(core::is_valid_utf8(bytes.substr(0, first)));
  }

  // Decoding yields scalar values only; valid text survives every
  // road unchanged, and the replacement character shows where it was not.
  const std::u32string scalars = core::decode_utf8(bytes);
  FUZZ_CHECK(std::all_of(scalars.begin(), scalars.end(), is_scalar));
  FUZZ_CHECK(scalars.size() <= bytes.size());
  const std::string reencoded = encode_all(scalars);
  FUZZ_CHECK(core::is_valid_utf8(reencoded));
  const std::u16string units = core::utf8_to_utf16(bytes);
  FUZZ_CHECK(well_formed_utf16(units));
  FUZZ_CHECK(core::utf16_to_utf8(units) == reencoded);
  if (valid) {
    FUZZ_CHECK(reencoded == bytes);
    FUZZ_CHECK(session::count_scalars(bytes) == scalars.size());
  } else {
    FUZZ_CHECK(std::find(scalars.begin(), scalars.end(), char32_t{0xFFFD}) != scalars.end());
  }

  // The same bytes as UTF-16 code units (a clipboard or X selection may hold
  // unpaired surrogates): always valid UTF-8 out, and lossless when paired.
  std::u16string raw(size / 2, u'\0');
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8);
  const std::string from_units = core::utf16_to_utf8(raw);
  FUZZ_CHECK(core::is_valid_utf8(from_units));
  if (well_formed_utf16(raw)) FUZZ_CHECK(core::utf8_to_utf16(from_units) == raw);
  const std::optional<std::string> strict = core::utf16_to_valid_utf8(raw);
  FUZZ_CHECK(strict.has_value() == well_formed_utf16(raw));
  if (strict) FUZZ_CHECK(*strict == from_units);
  return 0;
}
