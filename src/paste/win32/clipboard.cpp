#include "paste/win32/clipboard.h"

#include <cstring>

#include "lib/utf8.h"

namespace nimbra::paste::win32 {

namespace {

// Sets a 4-byte value as the data of `format`. False only when the entry
// must be given up (no memory, or the clipboard refused the block); a block
// that cannot be locked is freed and its format left out.
bool set_dword(UINT format, DWORD value) {
  if (format == 0) return true;
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, sizeof value);
  if (!block) return false;
  void* bytes = GlobalLock(block);
  if (!bytes) {
    GlobalFree(block);
    return true;
  }
  std::memcpy(bytes, &value, sizeof value);
  GlobalUnlock(block);
  if (!SetClipboardData(format, block)) {
    GlobalFree(block);
    return false;
  }
  return true;
}

// Unlocks on every path out of a read.
class Locked {
 public:
  explicit Locked(HANDLE block) : block_(block), bytes_(GlobalLock(block)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  ~Locked() {
    if (bytes_) GlobalUnlock(block_);
  }
  const void* bytes() const { return bytes_; }

 private:
  HANDLE block_;
  void* bytes_;
};

}  // namespace

const MarkerFormats& marker_formats() {
  static const MarkerFormats formats{
      RegisterClipboardFormatA("CF_CLIPBOARD_VIEWER_IGNORE"),
      RegisterClipboardFormatA("Clipboard Viewer Ignore"),
      RegisterClipboardFormatA("ExcludeClipboardContentFromMonitorProcessing"),
      RegisterClipboardFormatA("CanIncludeInClipboardHistory"),
      RegisterClipboardFormatA("CanUploadToCloudClipboard"),
  };
  return formats;
}

std::optional<std::string> text_of_block(const void* bytes, std::size_t size) {
  if (size < 2) return std::nullopt;
  std::u16string text(size / 2, u'\0');
  std::memcpy(text.data(), bytes, text.size() * 2);
  const auto nul = text.find(u'\0');
  if (nul != std::u16string::npos) text.resize(nul);
  return core::utf16_to_utf8(text);
}

std::optional<std::string> read_open_clipboard_text() {
  if (!IsClipboardFormatAvailable(CF_UNICODETEXT)) return std::nullopt;
  HANDLE block = GetClipboardData(CF_UNICODETEXT);
  if (!block) return std::nullopt;
  const SIZE_T size = GlobalSize(block);
  if (size < 2) return std::nullopt;
  Locked locked(block);
  if (!locked.bytes()) return std::nullopt;
  return text_of_block(locked.bytes(), size);
}

bool write_open_clipboard_text(std::string_view utf8, bool marker) {
  const std::u16string units = core::utf8_to_utf16(utf8);
  if (!EmptyClipboard()) return false;
  // The markers go first, so a viewer that looks as soon as the text
  // appears already sees them.
  if (marker) {
    const MarkerFormats& f = marker_formats();
    if (!set_dword(f.viewer_ignore, 1) || !set_dword(f.viewer_ignore_common, 1) ||
        !set_dword(f.exclude_monitor, 1) || !set_dword(f.history, 0) || !set_dword(f.cloud, 0))
      return false;
  }
  const SIZE_T size = (units.size() + 1) * 2;
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, size);
  if (!block) return false;
  void* bytes = GlobalLock(block);
  if (!bytes) {
    GlobalFree(block);
    return false;
  }
  std::memcpy(bytes, units.data(), units.size() * 2);
  std::memset(static_cast<char*>(bytes) + units.size() * 2, 0, 2);
  GlobalUnlock(block);
  if (!SetClipboardData(CF_UNICODETEXT, block)) {
    GlobalFree(block);
    return false;
  }
  return true;
}

}  // namespace nimbra::paste::win32
