#include "main/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <atomic>
#include <chrono>
#include <mutex>

namespace nimbra::shell {
namespace {

std::once_flag log_path_once;
std::atomic<const std::string*> log_path{nullptr};
std::mutex rotate_mutex;

// Several threads may cross the limit at once; only the first may rename, or
// a later one would move a fresh, nearly empty file over the full one.
void rotate(const std::string& path) {
  std::lock_guard lock(rotate_mutex);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) < LogRotateBytes) return;
  std::rename(path.c_str(), (path + ".1").c_str());
}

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
  const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  // With O_APPEND the offset after our write is the file's size then.
  const off_t size = written ? ::lseek(fd, 0, SEEK_CUR) : -1;
  ::close(fd);
  if (size >= 0 && static_cast<std::uint64_t>(size) >= LogRotateBytes) rotate(*path);
}

}  // namespace nimbra::shell
