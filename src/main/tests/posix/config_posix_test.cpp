// host.json and the data folder where POSIX decides: file modes, the
// folder rules of a Unix desktop and a write that fails half-way.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "main/config.h"
#include "main/tests/helpers.h"

namespace nimbra::shell {

// The POSIX form of the helper: it keeps only the read, write and execute bits for owner, group
// and others, so a folder made with mode 0700 gives 0700 whatever its type bits. It returns
// nullopt when stat fails.
std::optional<unsigned> testing::permission_bits(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return info.st_mode & 0777;
}

namespace {

using testing::env_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A complete record, used as the contents that a failed save must leave untouched.
const HostConfig Full{"AB12CD", "did-1", "Lab", true, "unicode"};

// The host-name callback returns nothing, so the label is built from COMPUTERNAME and ends with
// the system name Linux.
TEST(DefaultLabel, SaysLinux) {
  EXPECT_EQ(default_label(env_of({{"COMPUTERNAME", "desk"}}), [] { return std::optional<std::string>(); }),
            "Nimbra Helper \xE2\x80\x94 desk (Linux)");
}

TEST(SaveConfig, FailedWriteKeepsOldFile) {
  TempDir dir;
  const auto file = dir.path() / "host.json";
  // The exact bytes that host.json must still hold after the failed write.
  const std::string old_bytes = serialize_config(Full);
  write_file(file, old_bytes);
  HostConfig bigger = Full;
  // A 4096-byte label makes the serialized record far larger than the 64-byte file-size limit set
  // in the child, so the write has to fail part way.
  bigger.label = std::string(4096, 'L');

  // A file-size limit in a child process stands in for a full disk.
  const pid_t child = ::fork();
  // A failed fork returns -1, which fails the test here before any branch runs.
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // The limit applies only in the child. With SIGXFSZ ignored, a write past the limit returns an
    // error instead of killing the process, so save_config sees the failure. Exit code 0 means it
    // reported the failure, and 1 means it claimed success.
    const rlimit limit{64, 64};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::_exit(save_config(bigger, file) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child ended by a signal fails here instead of having its status read as an exit code.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "save_config claimed success";
  // The old bytes must survive, so save_config must not write into host.json in place.
  EXPECT_EQ(read_file(file), old_bytes);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++entries;
  // Only host.json may remain in the folder; a temporary file left by the failed write would raise
  // the count.
  EXPECT_EQ(entries, 1u) << "a partial temporary file was left behind";
}

TEST(DataDir, Rules) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::filesystem::path expected;
  };
  // In order of priority: APPDATA, taken as given even when relative; then a non-empty absolute
  // XDG_CONFIG_HOME; then HOME/.config; then TMPDIR; and /tmp when nothing is set. Each result
  // gets Nimbra appended.
  const Case cases[] = {
      {"appdata_first", {{"APPDATA", "/r/AppData"}, {"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}}, "/r/AppData/Nimbra"},
      {"appdata_unchanged", {{"APPDATA", "rel dir"}}, "rel dir/Nimbra"},
      {"xdg", {{"XDG_CONFIG_HOME", "/x/cfg"}, {"HOME", "/h"}}, "/x/cfg/Nimbra"},
      {"relative_xdg_ignored", {{"XDG_CONFIG_HOME", "cfg"}, {"HOME", "/h"}}, "/h/.config/Nimbra"},
      {"empty_xdg_ignored", {{"XDG_CONFIG_HOME", ""}, {"HOME", "/h"}}, "/h/.config/Nimbra"},
      {"home", {{"HOME", "/home/u"}}, "/home/u/.config/Nimbra"},
      {"temp_folder", {{"TMPDIR", "/var/tmp"}}, "/var/tmp/Nimbra"},
      {"nothing", {}, "/tmp/Nimbra"},
  };
  for (const Case& c : cases) {
    // config_path is checked for the same environment and must always be host.json inside that
    // folder.
    EXPECT_EQ(data_dir(env_of(c.env)), c.expected) << c.name;
    EXPECT_EQ(config_path(env_of(c.env)), c.expected / "host.json") << c.name;
  }
}

}  // namespace
}  // namespace nimbra::shell
