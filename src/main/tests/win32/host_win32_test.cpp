// The Windows platform calls on the real system (run under Wine in CI):
// the environment read as UTF-16, a data folder with a non-ASCII name, and
// host.log shared with other readers.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "main/config.h"
#include "main/host_platform.h"
#include "main/tests/helpers.h"

namespace nimbra::shell {
namespace {

// Sets a variable in this process for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const wchar_t* name, const wchar_t* value) : name_(name) {
    const DWORD needed = ::GetEnvironmentVariableW(name, nullptr, 0);
    if (needed > 0) {
      old_.emplace(needed, L'\0');
      old_->resize(::GetEnvironmentVariableW(name, old_->data(), needed));
    }
    EXPECT_EQ(::_wputenv_s(name, value), 0);
  }
  ~ScopedEnv() {
    ::_wputenv_s(name_.c_str(), old_ ? old_->c_str() : L"");
    if (!old_) ::SetEnvironmentVariableW(name_.c_str(), nullptr);
  }

 private:
  std::wstring name_;
  std::optional<std::wstring> old_;
};

TEST(Win32Env, ReadsUtf16AsUtf8AndRefusesUnpairedSurrogates) {
  ScopedEnv word(L"NIMBRA_TEST_WORD", L"caf\u00e9 \u2014 \U0001F600");
  EXPECT_EQ(process_env("NIMBRA_TEST_WORD"), "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80");

  const wchar_t broken[] = {L'a', static_cast<wchar_t>(0xD800), L'b', 0};
  ScopedEnv bad(L"NIMBRA_TEST_BROKEN", broken);
  EXPECT_EQ(process_env("NIMBRA_TEST_BROKEN"), std::nullopt);

  ::SetEnvironmentVariableW(L"NIMBRA_TEST_UNSET", nullptr);
  EXPECT_EQ(process_env("NIMBRA_TEST_UNSET"), std::nullopt);
}

// %APPDATA% under a folder whose name the ANSI code page cannot spell: the
// record lands there, byte for byte what every system writes, and only the
// label says Windows.
TEST(Win32Config, SavesUnderNonAsciiAppDataWithTheSameBytes) {
  testing::TempDir dir;
  const std::filesystem::path appdata = dir.path() / L"\u00e9\u4e2d\U0001F600";
  ASSERT_TRUE(std::filesystem::create_directory(appdata));
  ScopedEnv env(L"APPDATA", appdata.c_str());
  ScopedEnv computer(L"COMPUTERNAME", L"DESK-\u00e9");

  EXPECT_EQ(data_dir(), appdata / L"Nimbra");
  const std::filesystem::path file = config_path();
  const HostConfig config = complete_config(HostConfig{}, file, [] { return std::string("id-1"); });
  EXPECT_EQ(config.label, "Nimbra Helper \xE2\x80\x94 DESK-\xC3\xA9 (Windows)");
  const auto bytes = testing::read_file(file);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, serialize_config(config));
  EXPECT_EQ(bytes->find('\r'), std::string::npos);
  EXPECT_EQ(load_config(file), config);

  // Replacing keeps one file and no temporary.
  HostConfig paired = config;
  paired.code = "AB12CD";
  ASSERT_TRUE(save_config(paired, file));
  EXPECT_EQ(load_config(file), paired);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(file.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(Win32Config, NoAppDataFallsBackToTheTemporaryFolder) {
  ScopedEnv env(L"APPDATA", L"");
  ::SetEnvironmentVariableW(L"APPDATA", nullptr);
  const std::filesystem::path dir = data_dir();
  EXPECT_EQ(dir.filename(), L"Nimbra");
  EXPECT_TRUE(std::filesystem::is_directory(dir.parent_path())) << dir.parent_path();
}

// Another program holds host.log open for reading the whole time; appends
// still land, with LF only, and a rename under its feet is followed by a
// fresh file.
TEST(Win32Log, AppendsWhileAnotherHandleReadsAndRenames) {
  testing::TempDir dir;
  const std::filesystem::path log = dir.path() / L"host.log";
  ASSERT_EQ(platform::append_to_file(log, "1 first\n"), 8u);
  const HANDLE reader = ::CreateFileW(log.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  EXPECT_EQ(platform::append_to_file(log, "2 second\n"), 17u);
  char buffer[64] = {};
  DWORD read = 0;
  ASSERT_TRUE(::ReadFile(reader, buffer, sizeof buffer, &read, nullptr));
  EXPECT_EQ(std::string(buffer, read), "1 first\n2 second\n");

  std::filesystem::path older = log;
  older += L".1";
  EXPECT_TRUE(platform::move_replacing(log, older));
  EXPECT_EQ(platform::append_to_file(log, "3 third\n"), 8u);
  ::CloseHandle(reader);
  EXPECT_EQ(testing::read_file(log), "3 third\n");
  EXPECT_EQ(testing::read_file(older), "1 first\n2 second\n");
}

}  // namespace
}  // namespace nimbra::shell
