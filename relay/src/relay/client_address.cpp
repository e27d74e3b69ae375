#include "relay/client_address.h"

#include <charconv>

#include <boost/asio/ip/address.hpp>

namespace nimbra::relay {
namespace {

using Bytes = std::array<std::uint8_t, 16>;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The address written back in its usual form: a mapped IPv4 address as
// a.b.c.d, so logs and limiter keys match what a plain IPv4 socket reports.
std::string address_text(const Bytes& b) {
  auto v6 = boost::asio::ip::address_v6(b);
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  return v6.to_string();
}

}  // namespace

std::optional<Bytes> parse_address(std::string_view text) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (a.is_v4()) return boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, a.to_v4()).to_bytes();
  // A zone (fe80::1%eth0) names an interface of the sender, not an address.
  if (a.to_v6().scope_id() != 0) return std::nullopt;
  return a.to_v6().to_bytes();
}

std::optional<Cidr> parse_cidr(std::string_view text) {
  std::string_view addr = text;
  std::optional<unsigned> bits;
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    addr = text.substr(0, slash);
    std::string_view p = text.substr(slash + 1);
    unsigned v = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
    if (p.empty() || ec != std::errc{} || end != p.data() + p.size()) return std::nullopt;
    bits = v;
  }
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(addr), ec);
  if (ec || (a.is_v6() && a.to_v6().scope_id() != 0)) return std::nullopt;
  Cidr out;
  out.bytes = *parse_address(addr);
  unsigned width = a.is_v4() ? 32 : 128;
  unsigned prefix = bits.value_or(width);
  if (prefix > width) return std::nullopt;
  out.prefix = prefix + (128 - width);
  // Host bits left set ("10.1.2.3/8") most likely mean a typo in the
  // network, so they are refused rather than silently cleared.
  for (unsigned i = out.prefix; i < 128; ++i)
    if (out.bytes[i / 8] & (0x80u >> (i % 8))) return std::nullopt;
  return out;
}

bool Cidr::contains(const Bytes& address) const {
  unsigned full = prefix / 8;
  for (unsigned i = 0; i < full; ++i)
    if (address[i] != bytes[i]) return false;
  if (unsigned rest = prefix % 8) {
    auto mask = static_cast<std::uint8_t>(0xFFu << (8 - rest));
    if ((address[full] & mask) != (bytes[full] & mask)) return false;
  }
  return true;
}

bool is_trusted_proxy(const std::string& peer, const std::vector<Cidr>& trusted) {
  auto bytes = parse_address(peer);
  if (!bytes) return false;
  for (const auto& c : trusted)
    if (c.contains(*bytes)) return true;
  return false;
}

std::string client_address(const std::string& peer, const std::vector<std::string_view>& forwarded_for,
                           const std::vector<Cidr>& trusted) {
  auto is_trusted = [&](const Bytes& a) {
    for (const auto& c : trusted)
      if (c.contains(a)) return true;
    return false;
  };
  if (!is_trusted_proxy(peer, trusted)) return peer;
  auto peer_bytes = parse_address(peer);

  std::vector<std::string_view> hops;
  for (std::string_view header : forwarded_for) {
    while (true) {
      auto comma = header.find(',');
      hops.push_back(trim(header.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      header.remove_prefix(comma + 1);
    }
  }
  std::string last = address_text(*peer_bytes);
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    auto hop = parse_address(*it);
    if (!hop) return last;
    last = address_text(*hop);
    if (!is_trusted(*hop)) return last;
  }
  // Every hop was a proxy of ours (or there was no header): the leftmost
  // one is the best that is known.
  return last;
}

}  // namespace nimbra::relay
