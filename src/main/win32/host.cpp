// The shell's system calls on Windows: environment, data folder, folders and
// the atomic replacement of host.json. Every path is built from UTF-16, never
// through the ANSI code page, so non-ASCII user names work.
#include <windows.h>

#include <atomic>
#include <string>

#include "main/config.h"
#include "main/host_platform.h"
#include "lib/win32/wide.h"

namespace nimbra::shell {

std::optional<std::string> process_env(std::string_view name) {
  const std::wstring wide_name = core::win32::to_wide(name);
  std::wstring value(64, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD needed = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (needed == 0) {
      // Zero is both "not set" and "set but empty".
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (needed < value.size()) {
      value.resize(needed);
      // A value that is not valid UTF-16 counts as not set.
      return core::win32::from_wide(value);
    }
    value.resize(needed);  // too small: `needed` counts the terminator; try again
  }
}

// COMPUTERNAME is all the default label uses on Windows.
std::optional<std::string> system_host_name() { return std::nullopt; }

namespace {

// GetTempPath2W (Windows 11, and 10 since 2022) gives SYSTEM processes a
// private folder; older systems and Wine lack it, so it is looked up at run
// time instead of linked.
std::filesystem::path system_temp_dir() {
  using GetTempPath2Fn = DWORD(WINAPI*)(DWORD, LPWSTR);
  GetTempPath2Fn get_temp_path2 = nullptr;
  if (const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll")) {
    get_temp_path2 = reinterpret_cast<GetTempPath2Fn>(
        reinterpret_cast<void (*)()>(::GetProcAddress(kernel, "GetTempPath2W")));
  }
  wchar_t buffer[MAX_PATH + 1] = {};
  DWORD length = get_temp_path2 ? get_temp_path2(MAX_PATH + 1, buffer) : 0;
  if (length == 0 || length > MAX_PATH) length = ::GetTempPathW(MAX_PATH + 1, buffer);
  if (length == 0 || length > MAX_PATH) return std::filesystem::path(L".");
  return std::filesystem::path(std::wstring(buffer, length));
}

}  // namespace

std::filesystem::path data_dir(const EnvLookup& env) {
  if (auto appdata = env("APPDATA"); appdata && !appdata->empty()) {
    return std::filesystem::path(core::win32::to_wide(*appdata)) / L"Nimbra";
  }
  return system_temp_dir() / L"Nimbra";
}

namespace platform {
namespace {

// A name no other writer in this folder uses at the same time: the process
// id and a per-process counter, and CREATE_NEW refuses a leftover anyway.
std::filesystem::path temp_name(const std::filesystem::path& file, unsigned attempt) {
  static std::atomic<unsigned> counter{0};
  std::filesystem::path temp = file;
  temp += L"." + std::to_wstring(::GetCurrentProcessId()) + L"." + std::to_wstring(counter++) + L"." +
          std::to_wstring(attempt) + L".tmp";
  return temp;
}

bool write_all(HANDLE handle, std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD chunk = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!::WriteFile(handle, bytes.data(), chunk, &written, nullptr) || written == 0) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

}  // namespace

std::string_view system_name() { return "Windows"; }

bool make_private_dir(const std::filesystem::path& dir) {
  // The new folder inherits the ACL of its parent, which under %APPDATA% is
  // the user's own.
  return ::CreateDirectoryW(dir.c_str(), nullptr) != 0 || ::GetLastError() == ERROR_ALREADY_EXISTS;
}

bool replace_file(const std::filesystem::path& file, std::string_view bytes) {
  HANDLE handle = INVALID_HANDLE_VALUE;
  std::filesystem::path temp;
  for (unsigned attempt = 0; attempt < 8 && handle == INVALID_HANDLE_VALUE; ++attempt) {
    temp = temp_name(file, attempt);
    handle = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) return false;
  }
  if (handle == INVALID_HANDLE_VALUE) return false;
  bool ok = write_all(handle, bytes) && ::FlushFileBuffers(handle);
  ok = ::CloseHandle(handle) && ok;
  // MOVEFILE_WRITE_THROUGH returns only once the move is on disk.
  if (ok) ok = ::MoveFileExW(temp.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  if (!ok) {
    ::DeleteFileW(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace platform
}  // namespace nimbra::shell
