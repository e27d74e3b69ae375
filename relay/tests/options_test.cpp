/*
 * Checks parse_options, which turns argv, plus in one overload an environment value, into Options,
 * HelpRequested, or an OptionsError carrying a message. The tests cover the defaults, each flag's
 * value syntax, refusal of bad values and combinations, and that usage_text names every flag.
 */
#include "relay/options.h"

#include <gtest/gtest.h>

#include <vector>

namespace nimbra::relay {
namespace {

using namespace std::chrono_literals;

// Adds the program name as argv[0] so that cases list only their flags; args is taken by value, so
// the insert changes a copy.
std::variant<Options, HelpRequested, OptionsError> parse(std::vector<const char*> args) {
  args.insert(args.begin(), "nimbra-relay");
  return parse_options(static_cast<int>(args.size()), args.data());
}

TEST(Options, WhereThePageComesFrom) {
  struct Case {
    std::vector<const char*> args;
    WebSource web;
    std::string root;
  };
  // No flag means the built-in page and the word off disables it. Any other value is a folder
  // path, ./off included. The later of two --web flags wins, and the =value spelling keeps spaces.
  const Case cases[] = {
      {{}, WebSource::Builtin, ""},
      {{"--web", "builtin"}, WebSource::Builtin, ""},
      {{"--web", "off"}, WebSource::Off, ""},
      {{"--web=/srv/nimbra page"}, WebSource::Folder, "/srv/nimbra page"},
      {{"--web", "./off"}, WebSource::Folder, "./off"},
      {{"--web", "/srv/page", "--web", "builtin"}, WebSource::Builtin, ""},
  };
  for (const auto& c : cases) {
    auto r = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<Options>(r));
    EXPECT_EQ(std::get<Options>(r).web, c.web);
    EXPECT_EQ(std::get<Options>(r).web_root, c.root);
  }
  // An empty value and a flag with no value are errors, not defaults.
  EXPECT_TRUE(std::holds_alternative<OptionsError>(parse({"--web", ""})));
  EXPECT_TRUE(std::holds_alternative<OptionsError>(parse({"--web"})));
  EXPECT_NE(usage_text().find("--web SOURCE"), std::string::npos);
}

TEST(Options, DefaultsAndEveryFlag) {
  auto d = parse({});
  ASSERT_TRUE(std::holds_alternative<Options>(d));
  const auto& def = std::get<Options>(d);
  EXPECT_EQ(def.listen_host, "127.0.0.1");
  EXPECT_EQ(def.listen_port, 8787);
  EXPECT_EQ(def.max_room_members, 16u);
  EXPECT_EQ(def.max_frame_bytes, 1048576u);
  EXPECT_EQ(def.ping_interval, 20s);
  EXPECT_EQ(def.idle_timeout, 60s);
  EXPECT_EQ(def.join_rate_per_addr, 30);
  EXPECT_EQ(def.join_rate_per_room, 30);
  EXPECT_EQ(def.max_handshakes_per_addr, 32u);
  EXPECT_EQ(def.threads, 0u);  // one per core

  // Values mix spellings: a bracketed IPv6 host with port 0, --name=value, a fractional rate, and
  // durations written with ms, as a bare number, with m and with s.
  auto r = parse({"--listen", "[::1]:0", "--tls-cert", "c.pem", "--tls-key=k.pem", "--max-room-members", "2",
                  "--max-frame-bytes", "4096", "--msg-rate", "2.5", "--msg-burst", "4", "--join-rate-per-addr", "7",
                  "--join-rate-per-room", "8", "--ping-interval", "250ms", "--idle-timeout", "1.5",
                  "--expire-hold", "2m", "--handshake-timeout", "3s", "--max-queued-bytes", "2048",
                  "--max-handshakes-per-addr", "5", "--threads", "3"});
  ASSERT_TRUE(std::holds_alternative<Options>(r)) << std::get<OptionsError>(r).message;
  const auto& o = std::get<Options>(r);
  EXPECT_EQ(o.listen_host, "::1");
  EXPECT_EQ(o.listen_port, 0);
  EXPECT_EQ(o.tls_cert, "c.pem");
  EXPECT_EQ(o.tls_key, "k.pem");
  EXPECT_EQ(o.max_room_members, 2u);
  EXPECT_EQ(o.max_frame_bytes, 4096u);
  EXPECT_EQ(o.msg_rate, 2.5);
  EXPECT_EQ(o.msg_burst, 4);
  EXPECT_EQ(o.join_rate_per_addr, 7);
  EXPECT_EQ(o.join_rate_per_room, 8);
  EXPECT_EQ(o.ping_interval, 250ms);
  // A bare duration number is seconds, so 1.5 becomes 1500ms.
  EXPECT_EQ(o.idle_timeout, 1500ms);
  // 2m is two minutes.
  EXPECT_EQ(o.expire_hold, 120s);
  EXPECT_EQ(o.handshake_timeout, 3s);
  EXPECT_EQ(o.max_queued_bytes, 2048u);
  EXPECT_EQ(o.max_handshakes_per_addr, 5u);
  EXPECT_EQ(o.threads, 3u);
}

TEST(Options, RejectsBadInput) {
  // Refused: an unknown flag, a missing value, a listen address with no port, an IPv6 host without
  // brackets, and a port out of range or not numeric. Also refused: zero or fractional counts, a
  // negative rate, a zero or wordy duration, and a certificate without a key.
  const std::vector<std::vector<const char*>> cases = {
      {"--bogus"},
      {"--listen"},
      {"--listen", "8787"},
      {"--listen", "::1:80"},
      {"--listen", "127.0.0.1:65536"},
      {"--listen", "127.0.0.1:x"},
      {"--max-room-members", "0"},
      {"--max-room-members", "2.5"},
      {"--max-handshakes-per-addr", "0"},
      {"--threads", "0"},
      {"--threads", "1.5"},
      {"--msg-rate", "-1"},
      {"--ping-interval", "0"},
      {"--idle-timeout", "soon"},
      {"--tls-cert", "only-cert.pem"},
  };
  // The failure message shows the flag and its value, or only the flag when the case has no value.
  for (const auto& args : cases)
    EXPECT_TRUE(std::holds_alternative<OptionsError>(parse(args))) << args[0] << " " << (args.size() > 1 ? args[1] : "");
}

TEST(Options, HelpListsEveryFlag) {
  // --help wins even after valid flags.
  EXPECT_TRUE(std::holds_alternative<HelpRequested>(parse({"--listen", "127.0.0.1:1", "--help"})));
  std::string text = usage_text();
  for (const char* flag : {"--listen", "--tls-cert", "--tls-key", "--max-room-members", "--max-frame-bytes",
                           "--msg-rate", "--msg-burst", "--join-rate-per-addr", "--join-rate-per-room",
                           "--ping-interval", "--idle-timeout", "--expire-hold", "--handshake-timeout",
                           "--max-queued-bytes", "--max-handshakes-per-addr", "--threads", "--trusted-proxy", "--redis", "--help"})
    EXPECT_NE(text.find(flag), std::string::npos) << flag;
}

TEST(Options, TrustedProxiesAddUpAndBadNetworksAreRefused) {
  // --trusted-proxy may repeat, both spellings add entries in order, and a bare address counts as
  // a one-address network.
  auto r = parse({"--trusted-proxy", "10.0.0.0/8", "--trusted-proxy=::1"});
  ASSERT_TRUE(std::holds_alternative<Options>(r));
  const auto& proxies = std::get<Options>(r).trusted_proxies;
  ASSERT_EQ(proxies.size(), 2u);
  EXPECT_TRUE(proxies[0].contains(*parse_address("10.9.8.7")));
  EXPECT_TRUE(proxies[1].contains(*parse_address("::1")));
  EXPECT_TRUE(std::get<Options>(parse({})).trusted_proxies.empty());
  // Refused: host bits set beyond the prefix, a host name, a prefix over 32 for IPv4, and an empty
  // value.
  for (const char* bad : {"10.0.0.1/8", "proxy.example", "10.0.0.0/40", ""})
    EXPECT_TRUE(std::holds_alternative<OptionsError>(parse({"--trusted-proxy", bad}))) << bad;
}

TEST(Options, RedisAddressFromFlagOrEnvironment) {
  struct Case {
    const char* url;
    bool ok;
    std::string host;
    std::uint16_t port;
    unsigned db;
  };
  const Case cases[] = {
      {"redis://127.0.0.1:6379", true, "127.0.0.1", 6379, 0},
      {"redis://cache.internal:7000/3", true, "cache.internal", 7000, 3},
      {"redis://[::1]:6380/15", true, "::1", 6380, 15},
      {"redis://127.0.0.1", false, "", 0, 0},          // the port is not guessed
      {"redis://127.0.0.1:0", false, "", 0, 0},
      {"redis://127.0.0.1:70000", false, "", 0, 0},
      {"redis://127.0.0.1:6379/", false, "", 0, 0},
      {"redis://127.0.0.1:6379/16", false, "", 0, 0},  // Redis has databases 0-15
      {"redis://127.0.0.1:6379/x", false, "", 0, 0},
      {"redis://user:pw@127.0.0.1:6379", false, "", 0, 0},
      {"rediss://127.0.0.1:6379", false, "", 0, 0},
      {"127.0.0.1:6379", false, "", 0, 0},
      {"redis://::1:6379", false, "", 0, 0},
  };
  for (const auto& c : cases) {
    auto r = parse({"--redis", c.url});
    if (!c.ok) {
      ASSERT_TRUE(std::holds_alternative<OptionsError>(r)) << c.url;
      // Every refusal names the expected form in its message.
      EXPECT_NE(std::get<OptionsError>(r).message.find("redis://HOST:PORT[/DB]"), std::string::npos) << c.url;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Options>(r)) << c.url;
    const auto& o = std::get<Options>(r);
    EXPECT_TRUE(o.redis.enabled()) << c.url;
    EXPECT_EQ(o.redis.host, c.host) << c.url;
    EXPECT_EQ(o.redis.port, c.port) << c.url;
    EXPECT_EQ(o.redis.db, c.db) << c.url;
  }

  // The third argument is the environment value; when it is empty, Redis stays off.
  auto with_env = [](std::vector<const char*> args, const char* env) {
    args.insert(args.begin(), "nimbra-relay");
    return parse_options(static_cast<int>(args.size()), args.data(), env);
  };
  auto none = with_env({}, "");
  ASSERT_TRUE(std::holds_alternative<Options>(none));
  EXPECT_FALSE(std::get<Options>(none).redis.enabled());
  auto env_only = with_env({}, "redis://10.1.2.3:6390/2");
  ASSERT_TRUE(std::holds_alternative<Options>(env_only));
  EXPECT_EQ(std::get<Options>(env_only).redis.host, "10.1.2.3");
  EXPECT_EQ(std::get<Options>(env_only).redis.db, 2u);
  // When both are given, the flag replaces the environment value whole, so db falls back to 0
  // rather than the environment's 2.
  auto flag_wins = with_env({"--redis", "redis://127.0.0.1:6400"}, "redis://10.1.2.3:6390/2");
  ASSERT_TRUE(std::holds_alternative<Options>(flag_wins));
  EXPECT_EQ(std::get<Options>(flag_wins).redis.host, "127.0.0.1");
  EXPECT_EQ(std::get<Options>(flag_wins).redis.port, 6400);
  EXPECT_EQ(std::get<Options>(flag_wins).redis.db, 0u);
  auto bad_env = with_env({}, "localhost:6379");
  ASSERT_TRUE(std::holds_alternative<OptionsError>(bad_env));
  // A bad environment value is refused with a message that names the variable rather than the
  // flag.
  EXPECT_NE(std::get<OptionsError>(bad_env).message.find("NIMBRA_RELAY_REDIS"), std::string::npos);
}

}  // namespace
}  // namespace nimbra::relay
