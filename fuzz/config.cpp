// host.json as whatever bytes are on disk: read through load_config from a
// file, and written back through serialize_config.
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "fuzz_support.h"
#include "lib/utf8.h"
#include "main/config.h"

namespace {

// The bytes as a file, without touching the disk; -1 when unavailable.
int file_with(std::string_view bytes) {
  const int fd = ::memfd_create("host.json", MFD_CLOEXEC);
  if (fd < 0) return -1;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    done += static_cast<std::size_t>(n);
  }
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nimbra;
  const std::string_view bytes = fuzz::as_text(data, size);
  const std::optional<shell::HostConfig> parsed = shell::parse_config(bytes);

  if (const int fd = file_with(bytes); fd >= 0) {
    const shell::HostConfig loaded = shell::load_config("/proc/self/fd/" + std::to_string(fd));
    ::close(fd);
    FUZZ_CHECK(loaded == parsed.value_or(shell::HostConfig{}));
  }

  if (parsed) {
    FUZZ_CHECK(!parsed->code || core::is_valid_utf8(*parsed->code));
    FUZZ_CHECK(core::is_valid_utf8(parsed->did) && core::is_valid_utf8(parsed->label) &&
               core::is_valid_utf8(parsed->method));
    // What the host saves, it reads back the same.
    const std::string saved = shell::serialize_config(*parsed);
    FUZZ_CHECK(shell::parse_config(saved) == parsed);
  }
  return 0;
}
