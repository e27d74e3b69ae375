// host.log's file calls on Windows. The file is opened for every line with
// every sharing right, so another program may read, rename or delete it
// while the host runs, as on POSIX.
#include <windows.h>

#include "main/host_platform.h"

namespace nimbra::shell::platform {

std::optional<std::uint64_t> append_to_file(const std::filesystem::path& file, std::string_view bytes) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end of
  // the file as it is then, so lines from several threads never overwrite
  // each other without any lock of ours.
  const HANDLE handle = ::CreateFileW(file.c_str(), FILE_APPEND_DATA,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  DWORD written = 0;
  const bool ok = bytes.size() <= MAXDWORD &&
                  ::WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                  written == bytes.size();
  LARGE_INTEGER size{};
  const bool sized = ok && ::GetFileSizeEx(handle, &size);
  ::CloseHandle(handle);
  if (!sized) return std::nullopt;
  return static_cast<std::uint64_t>(size.QuadPart);
}

std::optional<std::uint64_t> file_size(const std::filesystem::path& file) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

bool move_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

}  // namespace nimbra::shell::platform
