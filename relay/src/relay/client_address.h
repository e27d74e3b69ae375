#pragma once
// Which address a join is counted against. Behind a load balancer every
// connection comes from the balancer, so the join-rate limit would throttle
// everyone together; the balancer names the real client in X-Forwarded-For.
// That header is believed only from a proxy the operator named, since any
// client can send one.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbra::relay {

// An IPv4 or IPv6 network. IPv4 is kept as an IPv4-mapped IPv6 address, so
// one comparison serves both and a dual-stack listener's ::ffff:a.b.c.d
// peers match IPv4 networks.
struct Cidr {
  std::array<std::uint8_t, 16> bytes{};
  unsigned prefix = 128;  // over the 128-bit form
  [[nodiscard]] bool contains(const std::array<std::uint8_t, 16>& address) const;
};

// "10.0.0.0/8", "192.0.2.7" (one address), "fd00::/8", "::1".
[[nodiscard]] std::optional<Cidr> parse_cidr(std::string_view text);

// A plain IPv4 or IPv6 address in its 128-bit form.
[[nodiscard]] std::optional<std::array<std::uint8_t, 16>> parse_address(std::string_view text);

// Whether the connection comes from one of the named proxies.
[[nodiscard]] bool is_trusted_proxy(const std::string& peer, const std::vector<Cidr>& trusted);

// The address to count a join against. `peer` is the connection's address
// as the socket reports it; `forwarded_for` holds the values of every
// X-Forwarded-For header in the order they arrived. Walking from the right,
// the first address that is not a trusted proxy is the client; a malformed
// entry stops the walk at the proxy that passed it on, since what lies left
// of it cannot be believed.
[[nodiscard]] std::string client_address(const std::string& peer, const std::vector<std::string_view>& forwarded_for,
                                         const std::vector<Cidr>& trusted);

}  // namespace nimbra::relay
