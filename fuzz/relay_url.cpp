// The relay address the host is given (NIMBRA_RELAY or the built-in one),
// split into what the connection needs, and the connect URL built on it.
#include <string>

#include "fuzz_support.h"
#include "session/envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nimbra;
  const std::string_view url = fuzz::as_text(data, size);
  const auto endpoint = session::parse_relay_url(url);
  if (!endpoint) return 0;
  FUZZ_CHECK(url.starts_with("ws://") || url.starts_with("wss://"));
  FUZZ_CHECK(endpoint->secure == url.starts_with("wss://"));
  FUZZ_CHECK(!endpoint->host.empty());
  FUZZ_CHECK(!endpoint->port.empty() && endpoint->port.size() <= 5);
  FUZZ_CHECK(endpoint->port.find_first_not_of("0123456789") == std::string::npos);
  FUZZ_CHECK(endpoint->target.starts_with('/'));
  FUZZ_CHECK(endpoint->target.find('#') == std::string::npos);
  FUZZ_CHECK(endpoint->host_header.find(endpoint->host) != std::string::npos);
  FUZZ_CHECK(url.find(endpoint->host_header) != std::string_view::npos);

  // The join request keeps the address as written and only appends a query.
  const std::string joined = session::connect_url(url, "room", "did", "label");
  FUZZ_CHECK(joined.starts_with(url));
  const auto again = session::parse_relay_url(joined);
  FUZZ_CHECK(again && again->host == endpoint->host && again->port == endpoint->port);
  return 0;
}
