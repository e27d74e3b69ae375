// Clipboard access with retries, over PastePlatform. Every operation that
// opens the clipboard closes it again before it returns.
//
// Thread rule: paste worker only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "paste/platform.h"

namespace nimbra::paste {

inline constexpr int ReadOpenAttempts = 5;
inline constexpr int WriteOpenAttempts = 8;
inline constexpr std::uint32_t OpenRetryWaitMs = 10;

// True when open; the caller closes. The wait follows every failed attempt,
// the last one included.
[[nodiscard]] bool open_clipboard(PastePlatform& platform, int attempts);

// Nothing when the clipboard cannot be opened or holds no text; the empty
// text is a result.
[[nodiscard]] std::optional<std::string> read_clipboard_text(PastePlatform& platform);

// False when the clipboard could not be opened or written.
[[nodiscard]] bool write_clipboard_text(PastePlatform& platform, std::string_view text, bool marker);

std::uint32_t clipboard_sequence(PastePlatform& platform);

}  // namespace nimbra::paste
