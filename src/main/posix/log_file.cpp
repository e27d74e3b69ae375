// host.log's file calls on POSIX.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "main/host_platform.h"

namespace nimbra::shell::platform {

std::optional<std::uint64_t> append_to_file(const std::filesystem::path& file, std::string_view bytes) {
  // O_APPEND makes each write one atomic append, so lines from several
  // threads never overwrite each other without any lock of ours.
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  // With O_APPEND the offset after our write is the file's size then.
  const off_t size = written ? ::lseek(fd, 0, SEEK_CUR) : -1;
  ::close(fd);
  if (size < 0) return std::nullopt;
  return static_cast<std::uint64_t>(size);
}

std::optional<std::uint64_t> file_size(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

bool move_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  return std::rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace nimbra::shell::platform
