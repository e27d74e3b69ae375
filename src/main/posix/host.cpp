// The shell's system calls on POSIX: environment, host name, data folder,
// private folders and the atomic replacement of host.json.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "main/config.h"
#include "main/host_platform.h"

namespace nimbra::shell {

std::optional<std::string> process_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> system_host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
  return std::string(name);
}

std::filesystem::path data_dir(const EnvLookup& env) {
  if (auto appdata = env("APPDATA")) return std::filesystem::path(*appdata) / "Nimbra";
  // A relative XDG_CONFIG_HOME is invalid by the XDG rules and is skipped.
  if (auto xdg = env("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    return std::filesystem::path(*xdg) / "Nimbra";
  }
  if (auto home = env("HOME"); home && !home->empty()) {
    return std::filesystem::path(*home) / ".config" / "Nimbra";
  }
  auto tmp = env("TMPDIR");
  if (!tmp || tmp->empty()) tmp = "/tmp";
  return std::filesystem::path(*tmp) / "Nimbra";
}

namespace platform {
namespace {

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace

std::string_view system_name() { return "Linux"; }

bool make_private_dir(const std::filesystem::path& dir) { return ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST; }

bool replace_file(const std::filesystem::path& file, std::string_view bytes) {
  const std::filesystem::path dir = file.parent_path();
  std::string temp = (dir / (file.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0600) == 0 && write_all(fd, bytes) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::rename(temp.c_str(), file.c_str()) == 0;
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  // Make the rename itself durable; failing here leaves a valid file either way.
  const int dir_fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return true;
}

}  // namespace platform
}  // namespace nimbra::shell
