/*
 * Tests how networks and addresses are parsed, whether a network contains an address, and how
 * client_address picks a client's address from the socket peer, its forwarded-for headers and a
 * list of trusted networks. Each test is a table of cases run in a loop, with the input streamed
 * into the failure message so a failing row names itself. nets() builds trusted lists and fails
 * the test on any entry that does not parse.
 */
#include "relay/client_address.h"

#include <gtest/gtest.h>

namespace nimbra::relay {
namespace {

// A bad entry marks the test failed but is skipped rather than aborting, so the list just comes
// out one shorter.
std::vector<Cidr> nets(std::initializer_list<const char*> texts) {
  std::vector<Cidr> out;
  for (const char* t : texts) {
    auto c = parse_cidr(t);
    EXPECT_TRUE(c) << t;
    if (c) out.push_back(*c);
  }
  return out;
}

TEST(ClientAddress, ParsesNetworks) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"10.0.0.0/8", true},   {"192.0.2.7", true},    {"0.0.0.0/0", true},  {"::1", true},
      {"fd00::/8", true},     {"::/0", true},         {"10.1.2.3/8", false},  // host bits set
      {"10.0.0.0/33", false}, {"fd00::/129", false},  {"10.0.0.0/", false}, {"10.0.0.0/x", false},
      {"", false},            {"example.org", false}, {"fe80::1%1/128", false},
  };
  // Only whether parsing succeeds is checked. A bare address is accepted, while a prefix past 32
  // or 128, an empty or non-numeric prefix, a host name and an address with a zone suffix are
  // refused.
  for (const auto& c : cases) EXPECT_EQ(parse_cidr(c.text).has_value(), c.ok) << c.text;
}

TEST(ClientAddress, NetworksMatchTheirAddressesOnly) {
  struct Case {
    const char* net;
    const char* address;
    bool in;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"192.168.4.0/22", "192.168.7.255", true},
      {"192.168.4.0/22", "192.168.8.0", false},
      {"192.0.2.7", "192.0.2.7", true},
      {"192.0.2.7", "192.0.2.8", false},
      // A dual-stack listener reports IPv4 peers in their mapped form.
      {"192.0.2.0/24", "::ffff:192.0.2.9", true},
      {"fd00::/8", "fd12::1", true},
      {"fd00::/8", "fe00::1", false},
      {"0.0.0.0/0", "203.0.113.1", true},
      // An IPv4 network never swallows IPv6 space.
      {"0.0.0.0/0", "2001:db8::1", false},
  };
  for (const auto& c : cases) {
    auto net = parse_cidr(c.net);
    auto addr = parse_address(c.address);
    // ASSERT ends the test here, because dereferencing an empty result below would be invalid.
    ASSERT_TRUE(net && addr) << c.net << " " << c.address;
    EXPECT_EQ(net->contains(*addr), c.in) << c.net << " " << c.address;
  }
}

TEST(ClientAddress, BelievesForwardedForOnlyFromATrustedProxy) {
  struct Case {
    const char* what;
    std::string peer;
    std::vector<std::string_view> headers;
    std::string want;
  };
  // One proxy given as a single host and a whole /16 of proxies.
  const auto trusted = nets({"10.0.0.5", "10.1.0.0/16"});
  // The expectations show the header read from the right. Trusted hops are passed over, and the
  // first untrusted entry is the answer. Separate header lines act as one list. An unparsable
  // entry stops the walk at the last hop accepted, or at the peer if none was accepted. Mapped
  // IPv4 is written back as IPv4 on both the peer and the header side.
  const Case cases[] = {
      {"a client that names someone else", "198.51.100.4", {"203.0.113.9"}, "198.51.100.4"},
      {"the proxy, no header", "10.0.0.5", {}, "10.0.0.5"},
      {"the proxy names the client", "10.0.0.5", {"203.0.113.9"}, "203.0.113.9"},
      {"a forged entry left of the real one", "10.0.0.5", {"1.2.3.4, 203.0.113.9"}, "203.0.113.9"},
      {"the forged header kept apart by the proxy", "10.0.0.5", {"1.2.3.4", "203.0.113.9"}, "203.0.113.9"},
      {"a chain of our proxies", "10.0.0.5", {"203.0.113.9, 10.1.4.4"}, "203.0.113.9"},
      {"only proxies", "10.0.0.5", {"10.1.0.1"}, "10.1.0.1"},
      {"garbage after the client", "10.0.0.5", {"203.0.113.9, not-an-address"}, "10.0.0.5"},
      {"garbage behind a trusted hop", "10.0.0.5", {"junk, 10.1.2.3"}, "10.1.2.3"},
      {"an empty header", "10.0.0.5", {""}, "10.0.0.5"},
      {"spaces and tabs", "10.0.0.5", {" 203.0.113.9 ,\t10.1.0.9 "}, "203.0.113.9"},
      {"an IPv6 client", "10.0.0.5", {"2001:db8::7"}, "2001:db8::7"},
      {"a mapped client is written as IPv4", "10.0.0.5", {"::ffff:203.0.113.9"}, "203.0.113.9"},
      {"the proxy seen through a dual-stack socket", "::ffff:10.0.0.5", {"203.0.113.9"}, "203.0.113.9"},
      {"an address with a port is not an address", "10.0.0.5", {"203.0.113.9:4711"}, "10.0.0.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(client_address(c.peer, c.headers, trusted), c.want) << c.what;
  // With no trusted networks, the header is never read.
  EXPECT_EQ(client_address("10.0.0.5", {"203.0.113.9"}, {}), "10.0.0.5") << "nobody trusted";
}

}  // namespace
}  // namespace nimbra::relay
