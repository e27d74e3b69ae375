// host.log: one line per event, "{seconds} {message}\n".
//
// Callable from any thread. The file is opened, appended to and closed for
// every line, so other programs may rotate or delete it while we run; a line
// that cannot be written is dropped without any other effect.
//
// A relay can make the host log without end (one line per envelope), so the
// file is bounded: once a line takes it past LogRotateBytes it becomes
// "host.log.1", replacing the previous one, and the next line starts a fresh
// "host.log". At most about twice the limit is ever on disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace nimbra::shell {

inline constexpr std::uint64_t LogRotateBytes = 1 << 20;

// Sets the process-wide log path. Only the first call takes effect; before
// it, write_log does nothing.
void set_log_path(const std::filesystem::path& path);

void write_log(std::string_view message);

// The exact line written for `message` at `unix_seconds` (negative clamps to 0).
std::string format_log_line(std::int64_t unix_seconds, std::string_view message);

}  // namespace nimbra::shell
