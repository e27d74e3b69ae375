/*
 * Turns the command line, plus an optional Redis URL taken from the environment, into an Options
 * value. parse_options starts from the defaults, applies the environment URL, then matches each
 * argument against one static table whose rows carry a flag's name, argument label, help text and
 * setter. usage_text prints the same table, so a row added there is both accepted and documented.
 * A setter that returns false becomes an OptionsError naming the flag and the value. The number
 * parsers all go through parse_number, which takes only finite, non-negative decimals.
 */
#include "relay/options.h"

#include <charconv>
#include <cmath>
#include <functional>
#include <map>

namespace nimbra::relay {

// Example: "[::1]:80" gives host "::1" and port 80, and "a:80" gives host "a". Port 0 passes here,
// which --listen uses to pick a free port. host and port are written only once every check has
// passed.
bool parse_listen(std::string_view text, std::string& host, std::uint16_t& port) {
  std::string_view h, p;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // The bracket must be followed at once by ':' and at least one more character, so "[::1]" and
    // "[::1]x80" fail.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    h = text.substr(1, close - 1);
    p = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    h = text.substr(0, colon);
    p = text.substr(colon + 1);
    // The split is at the last colon, so any colon left in the host means an unbracketed IPv6
    // address, as in "::1:80".
    if (h.find(':') != std::string_view::npos) return false;  // bare IPv6 needs brackets
  }
  if (h.empty() || p.empty()) return false;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
  // from_chars must use up the whole port text and takes no sign, so "80x", "+80" and "-1" all
  // fail.
  if (ec != std::errc{} || end != p.data() + p.size() || value > 65535) return false;
  host = std::string(h);
  port = static_cast<std::uint16_t>(value);
  return true;
}

bool parse_redis_url(std::string_view text, RedisAddress& out) {
  constexpr std::string_view scheme = "redis://";
  if (!text.starts_with(scheme)) return false;
  text.remove_prefix(scheme.size());
  std::string_view hostport = text, db;
  bool has_db = false;
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    hostport = text.substr(0, slash);
    db = text.substr(slash + 1);
    has_db = true;
  }
  // Credentials are not taken: a password on the command line would show in
  // every process listing.
  if (hostport.find('@') != std::string_view::npos) return false;
  // r starts from its defaults, so db is 0 when no path is given. out is replaced only when the
  // whole URL has parsed. A port is required, and 0 is refused.
  RedisAddress r;
  if (!parse_listen(hostport, r.host, r.port) || r.port == 0) return false;
  if (has_db) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(db.data(), db.data() + db.size(), value);
    if (db.empty() || ec != std::errc{} || end != db.data() + db.size() || value > 15) return false;
    r.db = value;
  }
  out = std::move(r);
  return true;
}

namespace {
// The whole text must be consumed. "inf" and "nan" are rejected by isfinite, and negative numbers
// by the last test.
bool parse_number(std::string_view text, double& out) {
  if (text.empty()) return false;
  // from_chars for double is available in GCC 11+; it accepts no leading '+'.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size() && std::isfinite(out) && out >= 0;
}
}  // namespace

bool parse_duration(std::string_view text, std::chrono::milliseconds& out) {
  double scale = 1000;
  // "ms" must be tested before "s": "250ms" also ends with "s", and stripping only that would
  // leave "250m", which would fail to parse.
  if (text.ends_with("ms")) {
    scale = 1;
    text.remove_suffix(2);
  } else if (text.ends_with("s")) {
    text.remove_suffix(1);
  } else if (text.ends_with("m")) {
    scale = 60'000;
    text.remove_suffix(1);
  }
  double v = 0;
  if (!parse_number(text, v)) return false;
  // Example: "1.5m" gives 1.5 * 60000 = 90000 ms. With no suffix the number is seconds, so "2"
  // gives 2000 ms.
  double ms = v * scale;
  // The cap keeps the rounded value well inside the int64 range.
  if (ms > 1e12) return false;
  out = std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(ms)));
  return true;
}

namespace {

// One row of the flag table. set stores the parsed value into the Options and returns false for
// text it rejects.
struct Flag {
  const char* name;
  const char* arg;
  const char* help;
  std::function<bool(Options&, std::string_view)> set;
};

// Takes a whole number no smaller than min, such as "16", "16.0" or "1e3". The 1e15 cap keeps the
// value an exact integer in a double.
template <class T>
bool set_count(T& field, std::string_view v, double min) {
  double d = 0;
  if (!parse_number(v, d) || d < min || d != std::floor(d) || d > 1e15) return false;
  field = static_cast<T>(d);
  return true;
}

// Rates may be fractional, such as 0.5, but must be above zero.
bool set_rate(double& field, std::string_view v) {
  double d = 0;
  if (!parse_number(v, d) || d <= 0) return false;
  field = d;
  return true;
}

bool set_duration(std::chrono::milliseconds& field, std::string_view v) {
  std::chrono::milliseconds d{};
  // Zero is rejected, and so is anything that rounds to 0 ms, such as "0.4ms".
  if (!parse_duration(v, d) || d.count() <= 0) return false;
  field = d;
  return true;
}

// Built once on first use, and the row order is the order of the help text. parse_options keeps
// the last row whose name matches.
const std::vector<Flag>& flags() {
  static const std::vector<Flag> table = {
      {"--listen", "ADDR:PORT", "address to listen on (default 127.0.0.1:8787; port 0 picks a free port)",
       [](Options& o, std::string_view v) { return parse_listen(v, o.listen_host, o.listen_port); }},
      {"--tls-cert", "FILE", "PEM certificate chain; with --tls-key serves wss instead of ws",
       [](Options& o, std::string_view v) { o.tls_cert = v; return !v.empty(); }},
      {"--tls-key", "FILE", "PEM private key for --tls-cert",
       [](Options& o, std::string_view v) { o.tls_key = v; return !v.empty(); }},
      {"--max-room-members", "N", "members per room; further joins get HTTP 409 (default 16)",
       [](Options& o, std::string_view v) { return set_count(o.max_room_members, v, 1); }},
      {"--max-frame-bytes", "N", "largest message accepted; larger ones close with 1009 (default 1048576)",
       [](Options& o, std::string_view v) { return set_count(o.max_frame_bytes, v, 64); }},
      {"--msg-rate", "N", "envelopes per second a connection may send; excess closes with 1008 (default 50)",
       [](Options& o, std::string_view v) { return set_rate(o.msg_rate, v); }},
      {"--msg-burst", "N", "envelopes a connection may send in one burst (default 100)",
       [](Options& o, std::string_view v) { return set_rate(o.msg_burst, v); }},
      {"--join-rate-per-addr", "N", "joins per minute from one client address; excess gets HTTP 429 (default 30)",
       [](Options& o, std::string_view v) { return set_rate(o.join_rate_per_addr, v); }},
      {"--join-rate-per-room", "N", "joins per minute into one room; excess gets HTTP 429 (default 30)",
       [](Options& o, std::string_view v) { return set_rate(o.join_rate_per_room, v); }},
      {"--ping-interval", "DURATION", "time between WebSocket ping frames to each member (default 20s)",
       [](Options& o, std::string_view v) { return set_duration(o.ping_interval, v); }},
      {"--idle-timeout", "DURATION", "a connection silent this long is closed (default 60s)",
       [](Options& o, std::string_view v) { return set_duration(o.idle_timeout, v); }},
      {"--expire-hold", "DURATION", "how long an expired room refuses joins with HTTP 410 (default 10m)",
       [](Options& o, std::string_view v) { return set_duration(o.expire_hold, v); }},
      {"--handshake-timeout", "DURATION",
       "time allowed for the HTTP request, the TLS handshake and the closing handshake (default 10s)",
       [](Options& o, std::string_view v) { return set_duration(o.handshake_timeout, v); }},
      {"--max-queued-bytes", "N", "bytes waiting for a slow member before it is cut off (default 4194304)",
       [](Options& o, std::string_view v) { return set_count(o.max_queued_bytes, v, 1024); }},
      {"--max-handshakes-per-addr", "N",
       "connections from one address still in their HTTP request or TLS handshake; more are closed at once "
       "(default 32)",
       [](Options& o, std::string_view v) { return set_count(o.max_handshakes_per_addr, v, 1); }},
      {"--trusted-proxy", "CIDR",
       "a load balancer (address or network, repeatable) whose X-Forwarded-For names the client for the "
       "join-rate limit; from other peers the header is ignored",
       [](Options& o, std::string_view v) {
         // Each accepted network is appended, so the flag can be repeated. A value that fails to
         // parse leaves the list unchanged.
         auto net = parse_cidr(v);
         if (net) o.trusted_proxies.push_back(*net);
         return net.has_value();
       }},
      {"--threads", "N", "event loops to spread the rooms over (default: one per core)",
       [](Options& o, std::string_view v) { return set_count(o.threads, v, 1); }},
      {"--redis", "URL",
       "redis://HOST:PORT[/DB]: share rooms with every relay using this Redis (default: rooms stay in this "
       "process; also NIMBRA_RELAY_REDIS)",
       [](Options& o, std::string_view v) { return parse_redis_url(v, o.redis); }},
      {"--web", "SOURCE",
       "the page at / and its files: builtin (default), off (404 for all), or a folder to serve them from",
       [](Options& o, std::string_view v) {
         if (v.empty()) return false;
         // web_root is cleared first, so a later "builtin" or "off" drops a folder given earlier.
         // The last --web wins.
         o.web_root.clear();
         if (v == "builtin") {
           o.web = WebSource::Builtin;
         } else if (v == "off") {
           o.web = WebSource::Off;
         } else {
           o.web = WebSource::Folder;
           o.web_root = v;
         }
         return true;
       }},
  };
  return table;
}

}  // namespace

std::string usage_text() {
  std::string out =
      "usage: nimbra-relay [flags]\n"
      "WebSocket relay: clients join /ws?room=R&did=D&label=L and exchange envelopes.\n"
      "DURATION is a number of seconds or a number with ms, s or m.\n\n";
  for (const auto& f : flags()) {
    // "  name arg" is padded to 32 columns so the help texts line up; a longer left part gets just
    // one space.
    std::string left = std::string("  ") + f.name + " " + f.arg;
    if (left.size() < 32) left.resize(32, ' ');
    else left += ' ';
    out += left + f.help + "\n";
  }
  out += "  --help                        show this text\n";
  return out;
}

std::variant<Options, HelpRequested, OptionsError> parse_options(int argc, const char* const* argv,
                                                                 std::string_view redis_env) {
  Options o;
  // Read first so that --redis, if given, overrides it.
  if (!redis_env.empty() && !parse_redis_url(redis_env, o.redis))
    return OptionsError{"bad value for NIMBRA_RELAY_REDIS: " + std::string(redis_env) +
                        " (expected redis://HOST:PORT[/DB])"};
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Help returns at once. Any flag before it has already been checked, and an error there wins.
    if (arg == "--help" || arg == "-h") return HelpRequested{};
    std::string_view name = arg, value;
    bool inline_value = false;
    // The split is at the first '=', so the value may itself contain '='. Only arguments starting
    // with "--" are split, so "-x=1" is looked up whole and reported as unknown.
    if (auto eq = arg.find('='); eq != std::string_view::npos && arg.starts_with("--")) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      inline_value = true;
    }
    const Flag* flag = nullptr;
    for (const auto& f : flags())
      if (name == f.name) flag = &f;
    if (!flag) return OptionsError{"unknown flag " + std::string(name)};
    if (!inline_value) {
      if (i + 1 >= argc) return OptionsError{std::string(name) + " needs a value"};
      // The next argument is taken as the value even if it looks like a flag: "--listen --threads"
      // tries to parse "--threads" as an address.
      value = argv[++i];
    }
    if (!flag->set(o, value)) {
      std::string msg = "bad value for " + std::string(name) + ": " + std::string(value);
      if (name == "--redis") msg += " (expected redis://HOST:PORT[/DB])";
      return OptionsError{msg};
    }
  }
  // The pair is checked only after every flag has been read, so the two may appear in either
  // order.
  if (o.tls_cert.empty() != o.tls_key.empty()) return OptionsError{"--tls-cert and --tls-key go together"};
  return o;
}

}  // namespace nimbra::relay
