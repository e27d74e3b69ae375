#include "main/log.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include "main/host_platform.h"

namespace nimbra::shell {
namespace {

std::once_flag log_path_once;
std::atomic<const std::filesystem::path*> log_path{nullptr};
std::mutex rotate_mutex;

// Several threads may cross the limit at once; only the first may rename, or
// a later one would move a fresh, nearly empty file over the full one.
void rotate(const std::filesystem::path& path) {
  std::lock_guard lock(rotate_mutex);
  const auto size = platform::file_size(path);
  if (!size || *size < LogRotateBytes) return;
  std::filesystem::path older = path;
  older += ".1";
  platform::move_replacing(path, older);
}

}  // namespace

void set_log_path(const std::filesystem::path& path) {
  std::call_once(log_path_once, [&] { log_path.store(new std::filesystem::path(path)); });
}

std::string format_log_line(std::int64_t unix_seconds, std::string_view message) {
  std::string line = std::to_string(unix_seconds < 0 ? 0 : unix_seconds);
  line += ' ';
  line += message;
  line += '\n';
  return line;
}

void write_log(std::string_view message) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  const std::filesystem::path* path = log_path.load();
  if (path == nullptr) return;
  const auto size = platform::append_to_file(*path, format_log_line(seconds, message));
  if (size && *size >= LogRotateBytes) rotate(*path);
}

}  // namespace nimbra::shell
