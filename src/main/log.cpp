#include "main/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>

namespace nimbra::shell {
namespace {

std::once_flag log_path_once;
std::atomic<const std::string*> log_path{nullptr};

}  // namespace

void set_log_path(const std::filesystem::path& path) {
  std::call_once(log_path_once, [&] { log_path.store(new std::string(path.string())); });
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
  const std::string* path = log_path.load();
  if (path == nullptr) return;
  // O_APPEND makes each line one atomic append, so lines from several
  // threads never overwrite each other without any lock of ours.
  const int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string line = format_log_line(seconds, message);
  [[maybe_unused]] const auto written = ::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace nimbra::shell
