// The operating-system calls the paste engine rests on, one small interface
// per process. The engine (paste_text, the clipboard helpers, the worker) is
// written once against it; each OS has one implementation (x11/, win32/) and
// the tests use a recording fake.
//
// Thread rule: an instance is used by one thread only, the paste worker.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nimbra::paste {

// One keyboard event in the Windows SendInput shape, so the Win32 backend
// passes it through unchanged and other backends translate it.
struct KeyEvent {
  std::uint16_t virtual_key = 0;
  std::uint16_t scan = 0;  // the UTF-16 unit for Unicode events
  std::uint32_t flags = 0;
  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

inline constexpr std::uint16_t VkReturn = 0x0D;
inline constexpr std::uint16_t VkControl = 0x11;
inline constexpr std::uint16_t VkV = 0x56;
inline constexpr std::uint32_t KeyDown = 0x0000;
inline constexpr std::uint32_t KeyUp = 0x0002;
inline constexpr std::uint32_t KeyUnicode = 0x0004;

enum class Elevation { No, Yes, Undetermined };

using ProcessId = std::uint32_t;

class PastePlatform {
 public:
  virtual ~PastePlatform() = default;

  // The process that owns the window with the user's input; nothing when
  // there is no such window or its owner cannot be named.
  virtual std::optional<ProcessId> foreground_process() = 0;
  // Undetermined when the process cannot be opened or queried.
  virtual Elevation process_elevation(ProcessId pid) = 0;
  virtual Elevation own_elevation() = 0;
  // False whenever the answer cannot be had, and always within bounded time.
  virtual bool focused_is_password() = 0;

  // Injects one keyboard event into the system's input stream.
  virtual void inject_key(const KeyEvent& event) = 0;

  // One attempt; the retries live in the engine. Every successful open is
  // followed by exactly one close_clipboard().
  virtual bool open_clipboard() = 0;
  virtual void close_clipboard() = 0;
  // Only while open. The clipboard's Unicode text as UTF-8 (unpaired
  // surrogates or bad bytes become U+FFFD); nothing when it holds no text.
  virtual std::optional<std::string> read_text() = 0;
  // Only while open. Replaces the whole content with `utf8`; with `marker`
  // the entry also carries the convention that tells clipboard viewers and
  // history tools to ignore it.
  virtual bool write_text(std::string_view utf8, bool marker) = 0;
  // Changes whenever any program changes the clipboard.
  virtual std::uint32_t clipboard_sequence() = 0;

  // The only clock the engine uses, so tests never sleep for real.
  virtual void sleep_ms(std::uint32_t ms) = 0;
};

}  // namespace nimbra::paste
