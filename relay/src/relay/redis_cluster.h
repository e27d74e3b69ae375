#pragma once
// The Cluster of relays that share rooms through Redis.

#include <memory>

#include <boost/asio/io_context.hpp>

#include "relay/cluster.h"
#include "relay/hub.h"

namespace nimbra::relay {

// How long a node's liveness key lives without being refreshed, and how
// often every node refreshes its own and sweeps out dead nodes' members.
// A relay that dies vanishes from the others' presence within
// NodeTtl + SweepPeriod plus the time the message takes.
inline constexpr std::chrono::milliseconds NodeTtl{6000};
inline constexpr std::chrono::milliseconds SweepPeriod{2000};

// The cluster node for one event loop, already connecting; nullptr when no
// Redis is configured and rooms stay in this process.
[[nodiscard]] std::unique_ptr<Cluster> make_cluster(const Options& opts, boost::asio::io_context& io, LogSink log);

}  // namespace nimbra::relay
