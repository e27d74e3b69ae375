#pragma once
// Command-line flags of nimbra-relay.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "relay/client_address.h"

namespace nimbra::relay {

// A Redis server as given by "redis://HOST:PORT[/DB]".
struct RedisAddress {
  std::string host;  // empty: no Redis
  std::uint16_t port = 6379;
  unsigned db = 0;
  [[nodiscard]] bool enabled() const { return !host.empty(); }
};

// Where the peer page served at "/" comes from.
enum class WebSource { Builtin, Folder, Off };

struct Options {
  std::string listen_host = "127.0.0.1";
  std::uint16_t listen_port = 8787;
  std::string tls_cert;  // both set: serve wss
  std::string tls_key;
  std::size_t max_room_members = 16;
  std::size_t max_frame_bytes = 1024 * 1024;
  double msg_rate = 50;    // envelopes per second per connection
  double msg_burst = 100;  // envelopes a connection may send at once
  double join_rate_per_addr = 30;  // joins per minute per client address
  double join_rate_per_room = 30;  // joins per minute per room
  std::chrono::milliseconds ping_interval{20'000};
  std::chrono::milliseconds idle_timeout{60'000};
  std::chrono::milliseconds expire_hold{600'000};
  std::chrono::milliseconds handshake_timeout{10'000};
  // A member that does not read its messages is cut off once this much is
  // waiting for it, so one stuck client cannot grow the relay's memory.
  std::size_t max_queued_bytes = 4 * 1024 * 1024;
  // Connections from one address still in their HTTP request or TLS
  // handshake; more are closed at once, so one address cannot use up the
  // relay's descriptors.
  std::size_t max_handshakes_per_addr = 32;
  // Proxies whose X-Forwarded-For names the client a join is counted
  // against; from any other peer the header is ignored.
  std::vector<Cidr> trusted_proxies;
  // Event loops, each owning the rooms hashed to it; 0 means one per core.
  std::size_t threads = 0;
  WebSource web = WebSource::Builtin;
  std::string web_root;  // with WebSource::Folder
  // Rooms shared with other relays through this Redis server; empty host:
  // rooms live in this process only.
  RedisAddress redis;
};

struct HelpRequested {};
struct OptionsError {
  std::string message;
};

// `redis_env` is NIMBRA_RELAY_REDIS; --redis wins over it.
[[nodiscard]] std::variant<Options, HelpRequested, OptionsError> parse_options(int argc, const char* const* argv,
                                                                             std::string_view redis_env = {});
[[nodiscard]] std::string usage_text();

// "HOST:PORT" or "[V6]:PORT".
[[nodiscard]] bool parse_listen(std::string_view text, std::string& host, std::uint16_t& port);
// "redis://HOST:PORT" or "redis://HOST:PORT/DB"; HOST may be "[V6]".
[[nodiscard]] bool parse_redis_url(std::string_view text, RedisAddress& out);
// "250ms", "20s", "5m" or a plain number of seconds (fractions allowed).
[[nodiscard]] bool parse_duration(std::string_view text, std::chrono::milliseconds& out);

}  // namespace nimbra::relay
