// One connection to the relay, from connect attempt to its end. Internal to
// the session.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "session/command_queue.h"
#include "session/session_options.h"

namespace nimbra::session {

struct ConnectionOutcome {
  enum class Kind { Reconnect, Left, Terminal };
  Kind kind = Kind::Reconnect;
  std::string reason;  // Terminal only
};

// Everything a connection borrows from its session.
struct SessionContext {
  std::string code;
  std::string did;
  std::string label;
  std::string room;
  std::string relay_url;
  SessionTiming timing;
  std::string extra_ca_file;
  LogSink log;
  EventSink post;  // stamps the session id
};

boost::asio::awaitable<ConnectionOutcome> run_connection(const SessionContext& context, CommandQueue& commands,
                                                         std::shared_ptr<Wake> wake);

// The supervisor: one connection after another until Left or Terminal.
boost::asio::awaitable<void> run_session(SessionContext context, std::shared_ptr<CommandQueue> commands);

}  // namespace nimbra::session
