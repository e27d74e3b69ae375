/*
 * Renders the relay's counters as text for a metrics scrape: each counter becomes a HELP line, a
 * TYPE line and a sample line, appended in a fixed order to one string.
 */
#include "relay/metrics.h"

namespace nimbra::relay {

namespace {
// Appends one metric as three newline-ended lines; for example name x, type gauge and value 3 give
// "# HELP x ...", "# TYPE x gauge" and "x 3".
void add(std::string& out, const char* name, const char* type, const char* help, std::uint64_t value) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
  out += name;
  out += ' ';
  out += std::to_string(value);
  out += '\n';
}
}  // namespace

std::string render_metrics(const Metrics& m) {
  std::string out;
  add(out, "nimbra_relay_connections", "gauge", "Open member connections.", m.connections);
  add(out, "nimbra_relay_rooms", "gauge", "Rooms with at least one member.", m.rooms);
  add(out, "nimbra_relay_joins_total", "counter", "Connections that joined a room.", m.joins_total);
  add(out, "nimbra_relay_joins_rejected_total", "counter", "Join attempts refused with an HTTP status.",
      m.joins_rejected_total);
  add(out, "nimbra_relay_envelopes_forwarded_total", "counter", "Envelopes delivered from one member to another.",
      m.envelopes_forwarded_total);
  add(out, "nimbra_relay_bytes_forwarded_total", "counter", "Bytes of forwarded envelopes.",
      m.bytes_forwarded_total);
  return out;
}

}  // namespace nimbra::relay
