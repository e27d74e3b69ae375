// What a caller may change about a session besides its identity: timing,
// where log lines go, and extra trust for TLS. Production takes the defaults;
// tests shrink the durations and capture the log.
#pragma once

#include <chrono>
#include <string>

#include "session/handler.h"
#include "session/session.h"

namespace nimbra::session {

using Duration = std::chrono::steady_clock::duration;

inline constexpr Duration PingEvery = std::chrono::seconds(20);
inline constexpr Duration DeadAfter = std::chrono::seconds(28);
inline constexpr Duration FirstBackoff = std::chrono::milliseconds(500);
inline constexpr Duration MaxBackoff = std::chrono::seconds(10);
inline constexpr Duration ReconnectPause = std::chrono::milliseconds(150);
// A relay that takes no data for this long is as good as gone, even while it
// still sends.
inline constexpr Duration WriteTimeout = std::chrono::seconds(10);

struct SessionTiming {
  Duration ping_every = PingEvery;
  Duration dead_after = DeadAfter;
  Duration first_backoff = FirstBackoff;
  Duration max_backoff = MaxBackoff;
  Duration reconnect_pause = ReconnectPause;
  Duration write_timeout = WriteTimeout;

  // Every duration multiplied by `factor`.
  SessionTiming scaled(double factor) const;
};

struct SessionOptions {
  SessionTiming timing;
  LogSink log;                // empty: the host log (write_log)
  std::string extra_ca_file;  // PEM file trusted besides the system store
};

CommandSender spawn_session(Runtime& runtime, std::string code, std::string did, std::string label,
                            std::string relay_url, base::Sender<SessionEvent> events, SessionOptions options);

}  // namespace nimbra::session
