#pragma once
// Counters behind GET /metrics, in the Prometheus text format.

#include <cstdint>
#include <string>

namespace nimbra::relay {

struct Metrics {
  std::uint64_t connections = 0;  // open member connections
  std::uint64_t rooms = 0;
  std::uint64_t joins_total = 0;
  std::uint64_t joins_rejected_total = 0;
  std::uint64_t envelopes_forwarded_total = 0;
  std::uint64_t bytes_forwarded_total = 0;  // payload bytes as delivered
};

[[nodiscard]] std::string render_metrics(const Metrics& m);

}  // namespace nimbra::relay
