/*
 * Opens the clipboard through a PastePlatform with a bounded number of tries, reads or writes text
 * while it is open, and closes it on every way out through a scope guard. The guard is made only
 * after the open succeeds, so close_clipboard runs only for a clipboard that was opened. Reads and
 * writes pass their own attempt counts to the shared open loop.
 */
#include "paste/clipboard.h"

namespace nimbra::paste {

namespace {
// Closes on every path out of a scope that opened the clipboard.
class OpenClipboard {
 public:
  explicit OpenClipboard(PastePlatform& platform) : platform_(platform) {}
  OpenClipboard(const OpenClipboard&) = delete;
  OpenClipboard& operator=(const OpenClipboard&) = delete;
  ~OpenClipboard() { platform_.close_clipboard(); }

 private:
  PastePlatform& platform_;
};
}  // namespace

// Sleeps OpenRetryWaitMs after every failed try, the last included. For example, 3 failing tries
// make 3 opens and 3 sleeps; attempts of zero or less return false without trying.
bool open_clipboard(PastePlatform& platform, int attempts) {
  for (int i = 0; i < attempts; ++i) {
    if (platform.open_clipboard()) return true;
    platform.sleep_ms(OpenRetryWaitMs);
  }
  return false;
}

std::optional<std::string> read_clipboard_text(PastePlatform& platform) {
  // The guard is not made on this failure path, so an open that never succeeded is never closed.
  if (!open_clipboard(platform, ReadOpenAttempts)) return std::nullopt;
  OpenClipboard guard(platform);
  return platform.read_text();
}

bool write_clipboard_text(PastePlatform& platform, std::string_view text, bool marker) {
  if (!open_clipboard(platform, WriteOpenAttempts)) return false;
  OpenClipboard guard(platform);
  return platform.write_text(text, marker);
}

// Passes straight through without opening the clipboard.
std::uint32_t clipboard_sequence(PastePlatform& platform) { return platform.clipboard_sequence(); }

}  // namespace nimbra::paste
