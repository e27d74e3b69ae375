/*
 * Tests the host record's life cycle. It covers parse_config on raw bytes, load_config from disk,
 * serialize_config's exact output and save_config's file handling. It also covers how
 * complete_config fills in a missing identity, and the default-label, relay-URL and session-type
 * helpers. The parse cases run as one parameterised suite, each named by its name field. Each disk
 * test gets its own folder from TempDir.
 */
#include "main/config.h"

#include <gtest/gtest.h>

#include "main/host_platform.h"
#include "main/tests/helpers.h"

namespace nimbra::shell {
namespace {

using testing::env_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Builds a record positionally, in the aggregate's member order: code, did, label, paste_mode,
// method.
HostConfig make_config(std::optional<std::string> code, std::string did, std::string label, bool paste_mode,
                       std::string method) {
  return HostConfig{std::move(code), std::move(did), std::move(label), paste_mode, std::move(method)};
}

// expected is empty when parse_config must reject the bytes.
struct ParseCase {
  const char* name;
  std::string bytes;
  std::optional<HostConfig> expected;
};

class ParseConfig : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseConfig, GivesRecordOrNothing) {
  const ParseCase& c = GetParam();
  // The bytes are printed on failure so the failing input is visible.
  EXPECT_EQ(parse_config(c.bytes), c.expected) << c.bytes;
}

// The system's own name ends every default label; tests/posix/ checks it.
const std::string Suffix = " (" + std::string(platform::system_name()) + ")";

// Full sets every member. Bare is what a record holding only did and label parses to: no code,
// paste_mode false, method empty.
const HostConfig Full = make_config("AB12CD", "did-1", "Lab", true, "unicode");
const HostConfig Bare = make_config(std::nullopt, "did-1", "Lab", false, "");

// Accepted forms: an object that requires did and label, with code, paste_mode and method optional
// and in any order; or an array of three to five values in that same order. An empty code string
// still counts as present, and method is kept exactly as written. Rejected forms: duplicate keys,
// even with equal values; wrong member types, including null for did or paste_mode; extra text
// after the value; comments; trailing commas; and ill-formed UTF-8 anywhere, even inside a skipped
// member.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseConfig,
    ::testing::Values(
        ParseCase{"full_object",
                  R"({"code":"AB12CD","did":"did-1","label":"Lab","paste_mode":true,"method":"unicode"})", Full},
        ParseCase{"members_in_any_order",
                  R"({"method":"unicode","paste_mode":true,"label":"Lab","did":"did-1","code":"AB12CD"})", Full},
        ParseCase{"only_did_and_label", R"({"did":"did-1","label":"Lab"})", Bare},
        ParseCase{"null_code", R"({"code":null,"did":"did-1","label":"Lab"})", Bare},
        ParseCase{"empty_code_counts_as_paired", R"({"code":"","did":"d","label":"l"})",
                  make_config("", "d", "l", false, "")},
        ParseCase{"method_kept_as_written", R"({"did":"d","label":"l","method":"Unicode"})",
                  make_config(std::nullopt, "d", "l", false, "Unicode")},
        ParseCase{"extra_member_skipped", R"({"did":"did-1","label":"Lab","theme":{"a":[1,{"b":null}]}})", Bare},
        ParseCase{"trailing_newline", "{\"did\":\"did-1\",\"label\":\"Lab\"}\n", Bare},
        ParseCase{"surrounding_whitespace", " \t\r\n{\"did\":\"did-1\",\"label\":\"Lab\"} \r\n\t", Bare},
        ParseCase{"escapes_decoded", R"({"did":"d","label":"a\u2014\"b\\"})",
                  make_config(std::nullopt, "d", "a\xE2\x80\x94\"b\\", false, "")},
        ParseCase{"array_of_three", R"(["AB12CD","did-1","Lab"])",
                  make_config("AB12CD", "did-1", "Lab", false, "")},
        ParseCase{"array_of_four", R"([null,"did-1","Lab",true])",
                  make_config(std::nullopt, "did-1", "Lab", true, "")},
        ParseCase{"array_of_five", R"(["AB12CD","did-1","Lab",true,"unicode"])", Full},
        ParseCase{"empty_file", "", std::nullopt},
        ParseCase{"open_brace_only", "{", std::nullopt},
        ParseCase{"missing_label", R"({"code":"AB12CD","did":"did-1"})", std::nullopt},
        ParseCase{"missing_did", R"({"code":"AB12CD","label":"Lab"})", std::nullopt},
        ParseCase{"duplicate_key_same_value", R"({"did":"d","label":"l","did":"d"})", std::nullopt},
        ParseCase{"duplicate_unknown_key", R"({"did":"d","label":"l","x":1,"x":1})", std::nullopt},
        ParseCase{"duplicate_code_last_valid", R"({"code":"AAAAAA","did":"d","label":"l","code":"BBBBBB"})",
                  std::nullopt},
        ParseCase{"label_number", R"({"did":"d","label":7})", std::nullopt},
        ParseCase{"did_null", R"({"did":null,"label":"l"})", std::nullopt},
        ParseCase{"paste_mode_string", R"({"did":"d","label":"l","paste_mode":"true"})", std::nullopt},
        ParseCase{"paste_mode_null", R"({"did":"d","label":"l","paste_mode":null})", std::nullopt},
        ParseCase{"code_number", R"({"code":123456,"did":"d","label":"l"})", std::nullopt},
        ParseCase{"method_bool", R"({"did":"d","label":"l","method":false})", std::nullopt},
        ParseCase{"array_of_two", R"([null,"did-1"])", std::nullopt},
        ParseCase{"array_of_six", R"(["AB12CD","did-1","Lab",true,"unicode",1])", std::nullopt},
        ParseCase{"array_wrong_type", R"([null,"did-1",3])", std::nullopt},
        ParseCase{"array_paste_mode_string", R"([null,"did-1","Lab","yes"])", std::nullopt},
        ParseCase{"string_value", R"("did")", std::nullopt},
        ParseCase{"number_value", "42", std::nullopt},
        ParseCase{"trailing_garbage", "{\"did\":\"d\",\"label\":\"l\"}x", std::nullopt},
        ParseCase{"two_values", "{\"did\":\"d\",\"label\":\"l\"}{}", std::nullopt},
        ParseCase{"comment", "{\"did\":\"d\",/* x */\"label\":\"l\"}", std::nullopt},
        ParseCase{"trailing_comma", "{\"did\":\"d\",\"label\":\"l\",}", std::nullopt},
        ParseCase{"invalid_utf8_in_string", "{\"did\":\"d\",\"label\":\"\xC3\x28\"}", std::nullopt},
        ParseCase{"invalid_utf8_in_skipped_member", "{\"did\":\"d\",\"label\":\"l\",\"x\":\"\xFF\"}",
                  std::nullopt},
        ParseCase{"encoded_surrogate_in_string", "{\"did\":\"d\",\"label\":\"\xED\xA0\x80\"}", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// A missing file gives the default record, not an error.
TEST(LoadConfig, MissingFileGivesEmptyRecord) {
  TempDir dir;
  EXPECT_EQ(load_config(dir.path() / "host.json"), HostConfig{});
}

// A trailing newline after the serialized record is still read back. A damaged file falls back to
// the default record, just like a missing one.
TEST(LoadConfig, ReadsFileAndRejectsDamage) {
  TempDir dir;
  const auto file = dir.path() / "host.json";
  write_file(file, serialize_config(Full) + "\n");
  EXPECT_EQ(load_config(file), Full);
  write_file(file, "{");
  EXPECT_EQ(load_config(file), HostConfig{});
}

TEST(SerializeConfig, ExactBytes) {
  EXPECT_EQ(serialize_config(HostConfig{}),
            "{\n  \"code\": null,\n  \"did\": \"\",\n  \"label\": \"\",\n  \"paste_mode\": false,\n"
            "  \"method\": \"\"\n}");
  const HostConfig tricky = make_config("AB12CD", "x\x01y", "a\"b\\c\nd\te \xE2\x80\x94 \xF0\x9F\x98\x80", true,
                                        "ctrlv");
  EXPECT_EQ(serialize_config(tricky),
            "{\n  \"code\": \"AB12CD\",\n  \"did\": \"x\\u0001y\",\n"
            "  \"label\": \"a\\\"b\\\\c\\nd\\te \xE2\x80\x94 \xF0\x9F\x98\x80\",\n"
            "  \"paste_mode\": true,\n  \"method\": \"ctrlv\"\n}");
  // Round trip: parsing the output gives the same record back.
  EXPECT_EQ(parse_config(serialize_config(tricky)), tricky);
}

// Missing parent folders are created along the way.
TEST(SaveConfig, CreatesPrivateFolderAndFile) {
  TempDir dir;
  const auto folder = dir.path() / "a" / "Nimbra";
  const auto file = folder / "host.json";
  ASSERT_TRUE(save_config(Full, file));
  EXPECT_EQ(read_file(file), serialize_config(Full));

  // permission_bits gives nothing where the system has no such bits, and the check is skipped
  // then.
  if (const auto bits = testing::permission_bits(file)) {
    EXPECT_EQ(*bits, 0600u);
  }
  if (const auto bits = testing::permission_bits(folder)) {
    EXPECT_EQ(*bits, 0700u);
  }
}

TEST(SaveConfig, ReplacesOldFileAndLeavesNothingElse) {
  TempDir dir;
  const auto file = dir.path() / "host.json";
  // 5000 bytes, far longer than the new record, so any in-place overwrite would leave trailing
  // bytes behind.
  write_file(file, std::string(5000, 'x'));
  ASSERT_TRUE(save_config(Bare, file));
  EXPECT_EQ(read_file(file), serialize_config(Bare));
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  // Only host.json may remain; a leftover temporary file fails the test.
  EXPECT_EQ(names, std::vector<std::string>{"host.json"});
}

// A plain file where a folder is needed makes save_config return false, with no exception.
TEST(SaveConfig, UnusableFolderFailsQuietly) {
  TempDir dir;
  write_file(dir.path() / "blocker", "not a folder");
  EXPECT_FALSE(save_config(Full, dir.path() / "blocker" / "Nimbra" / "host.json"));
}

// new_id counts its calls, so the final ids == 2 shows that the complete record never asked for an
// identifier.
TEST(CompleteConfig, FillsIdentityAndSavesOnlyWhenChanged) {
  TempDir dir;
  const auto file = dir.path() / "host.json";
  const auto env = env_of({{"COMPUTERNAME", "desk"}});
  const auto no_host = [] { return std::optional<std::string>(); };
  int ids = 0;
  const auto new_id = [&] { return "id-" + std::to_string(++ids); };

  // The default record gets id-1 and a label built from COMPUTERNAME, since the host-name lookup
  // gives nothing; the changed record is saved.
  const HostConfig fresh = complete_config(HostConfig{}, file, new_id, env, no_host);
  EXPECT_EQ(fresh, make_config(std::nullopt, "id-1", "Nimbra Helper \xE2\x80\x94 desk" + Suffix, false, ""));
  EXPECT_EQ(read_file(file), serialize_config(fresh));

  // An empty identifier is replaced; the stored code survives.
  const HostConfig kept = complete_config(make_config("AB12CD", "", "mine", true, "x"), file, new_id, env, no_host);
  EXPECT_EQ(kept, make_config("AB12CD", "id-2", "mine", true, "x"));
  EXPECT_EQ(read_file(file), serialize_config(kept));

  // A complete record is not rewritten.
  std::filesystem::remove(file);
  EXPECT_EQ(complete_config(Bare, file, new_id, env, no_host), Bare);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(ids, 2);
}

// Name order: COMPUTERNAME if it is valid UTF-8, even when empty; otherwise the host name;
// otherwise "PC". The label always starts with the prefix and ends with Suffix.
TEST(DefaultLabel, NameSources) {
  const auto host = [] { return std::optional<std::string>("box"); };
  const auto no_host = [] { return std::optional<std::string>(); };
  const std::string prefix = "Nimbra Helper \xE2\x80\x94 ";
  const std::string suffix = Suffix;
  struct Case {
    const char* name;
    EnvLookup env;
    HostNameLookup host_name;
    std::string expected;
  };
  const Case cases[] = {
      {"computer_name", env_of({{"COMPUTERNAME", "DESK-7"}}), host, prefix + "DESK-7" + suffix},
      {"empty_computer_name_is_set", env_of({{"COMPUTERNAME", ""}}), host, prefix + suffix},
      {"invalid_computer_name", env_of({{"COMPUTERNAME", "\xFF"}}), host, prefix + "box" + suffix},
      {"host_name", env_of({}), host, prefix + "box" + suffix},
      {"no_name_at_all", env_of({}), no_host, prefix + "PC" + suffix},
  };
  for (const Case& c : cases) EXPECT_EQ(default_label(c.env, c.host_name), c.expected) << c.name;
}

// NIMBRA_RELAY overrides the built-in URL even when empty; an ill-formed UTF-8 value is ignored.
TEST(RelayUrl, OverrideOrBuiltIn) {
  EXPECT_EQ(relay_url(env_of({})), NIMBRA_DEFAULT_RELAY);
  EXPECT_EQ(relay_url(env_of({{"NIMBRA_RELAY", "ws://127.0.0.1:9/ws"}})), "ws://127.0.0.1:9/ws");
  EXPECT_EQ(relay_url(env_of({{"NIMBRA_RELAY", ""}})), "");
  EXPECT_EQ(relay_url(env_of({{"NIMBRA_RELAY", "wss://\xC0\xAF"}})), NIMBRA_DEFAULT_RELAY);
}

// WAYLAND_DISPLAY counts when it is non-empty, even in an x11 session. XDG_SESSION_TYPE counts
// only as lowercase "wayland".
TEST(WaylandSession, EitherVariableMarksIt) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool expected;
  };
  const Case cases[] = {
      {"x11_session", {{"XDG_SESSION_TYPE", "x11"}, {"DISPLAY", ":0"}}, false},
      {"nothing_set", {}, false},
      {"wayland_display", {{"WAYLAND_DISPLAY", "wayland-0"}}, true},
      {"wayland_display_in_x11_session", {{"WAYLAND_DISPLAY", "wayland-1"}, {"XDG_SESSION_TYPE", "x11"}}, true},
      {"session_type_only", {{"XDG_SESSION_TYPE", "wayland"}}, true},
      {"empty_wayland_display", {{"WAYLAND_DISPLAY", ""}}, false},
      {"session_type_other_case", {{"XDG_SESSION_TYPE", "Wayland"}}, false},
      {"session_type_tty", {{"XDG_SESSION_TYPE", "tty"}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(wayland_session(env_of(c.env)), c.expected) << c.name;
}

TEST(RelayUrl, BuiltInIsSecureWebSocketOnWsPath) {
  const std::string url = NIMBRA_DEFAULT_RELAY;
  EXPECT_EQ(url.rfind("wss://", 0), 0u);
  EXPECT_TRUE(url.ends_with("/ws"));
}

}  // namespace
}  // namespace nimbra::shell
