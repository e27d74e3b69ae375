// Small fixtures shared by the shell's tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>
#include <algorithm>

#include "main/config.h"

namespace nimbra::shell::testing {

class TempDir {
 public:
  TempDir() {
    // create_directory is false for a name that exists: a fresh name is tried.
    std::random_device random;
    for (;;) {
      path_ = std::filesystem::temp_directory_path() / ("nimbra-shell-" + std::to_string(random()));
      if (std::filesystem::create_directory(path_)) break;
    }
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The permission bits of a file or folder where the system has them (POSIX),
// nothing elsewhere. Defined in tests/posix/ and tests/win32/.
std::optional<unsigned> permission_bits(const std::filesystem::path& path);

inline EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

inline std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace nimbra::shell::testing

#include <cstdlib>
#include <string_view>

#include "main/log.h"

namespace nimbra::shell::testing {

// The log path is process-wide and can be set only once, so every test in
// this binary shares one log file and reads only what it appended itself.
class LogTail {
 public:
  LogTail() : start_(current().size()) {}
  // The messages appended since construction, without their timestamps.
  std::vector<std::string> messages() const {
    const std::string all = current();
    std::vector<std::string> out;
    std::istringstream lines(all.substr(std::min(start_, all.size())));
    for (std::string line; std::getline(lines, line);) {
      const auto space = line.find(' ');
      out.push_back(space == std::string::npos ? line : line.substr(space + 1));
    }
    return out;
  }
  static const std::filesystem::path& file() {
    static const std::filesystem::path path = [] {
      static TempDir dir;
      auto log = dir.path() / "host.log";
      set_log_path(log);
      return log;
    }();
    return path;
  }

 private:
  static std::string current() { return read_file(file()).value_or(""); }
  std::size_t start_;
};

// Claims the process-wide log path before any test runs, so a start-up
// under test cannot point it at a folder that is deleted afterwards.
inline const bool log_path_claimed = (LogTail::file(), true);

}  // namespace nimbra::shell::testing
