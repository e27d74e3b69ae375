#pragma once
// The relay's behaviour, apart from sockets: who may join, what each
// envelope causes, heartbeats and shutdown. The server owns one Hub on its
// I/O thread and calls it with the time; connections are reached through the
// small Conn interface, which tests replace with a recording fake.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "relay/cluster.h"
#include "relay/metrics.h"
#include "relay/options.h"
#include "relay/query.h"
#include "relay/rate_limit.h"
#include "relay/room_table.h"
#include "wire/relay_protocol.h"

namespace nimbra::relay {

// Close codes the relay sends.
using wire::CloseExpired;
using wire::CloseGoingAway;
using wire::ClosePolicy;
using wire::CloseRemoved;
using wire::CloseTookOver;
using wire::CloseTryAgain;

// One member connection as the hub sees it. Every call is made on the I/O
// thread and must not block: sends are queued by the implementation.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual void send(std::shared_ptr<const std::string> text) = 0;
  virtual void send_ping() = 0;
  // Queues a close frame after what is already queued. Once the frame is
  // out, the peer's answer is awaited at most `answer_wait`.
  virtual void close(std::uint16_t code, std::string_view reason, std::chrono::milliseconds answer_wait) = 0;
  // Drops the socket at once, for peers that stopped reading.
  virtual void abort() = 0;
  [[nodiscard]] virtual std::size_t queued_bytes() const = 0;

  ConnId id = 0;
  std::string cid;
  std::string did;
  std::string label;
  std::string room;
  std::string addr;
  Clock::time_point last_rx{};
  Clock::time_point last_ping{};
  std::optional<TokenBucket> msg_bucket;
  bool closing = false;  // a close was started by the relay
  // A closing connection still there at this time is aborted: its close
  // frame may be stuck behind writes a peer that stopped reading never
  // takes, and it would hold its room slot for ever.
  Clock::time_point close_by = Clock::time_point::max();
};

// After a rule was broken (1008) the relay sends its close frame but hardly
// waits for an answer: waiting would mean reading and discarding whatever
// the peer keeps sending.
inline constexpr std::chrono::milliseconds PolicyCloseWait{250};

struct Rejection {
  unsigned status = 400;  // HTTP status
  std::string reason;
};

using LogSink = std::function<void(const std::string&)>;

using JoinVerdict = std::variant<JoinRequest, Rejection>;

// With a Cluster the rooms are shared with other relays: joins are decided
// by the cluster, and members of a room may sit on other nodes. Without one
// everything stays in this process.
class Hub : private ClusterEvents {
 public:
  // `addr_limiter` is shared by the hubs of one relay's event loops; a hub
  // on its own makes its own. With `cluster`, rooms are shared with other
  // relays.
  Hub(const Options& opts, LogSink log, std::shared_ptr<SharedKeyedLimiter> addr_limiter = nullptr,
      std::unique_ptr<Cluster> cluster = nullptr);
  ~Hub() override;

  // Decides a join request before the WebSocket handshake; takes a token
  // from the address and room buckets. `done` is called exactly once on
  // this loop: at once, before check_join returns, when rooms are kept in
  // memory; later when the cluster is asked.
  void check_join(std::string_view query, const std::string& addr, Clock::time_point now,
                  std::function<void(JoinVerdict)> done);

  // Makes the connection a member (its cid, did, label, room and addr are
  // set by the caller). False when the room filled up or expired while the
  // handshake ran, or the cluster could not be asked; the caller then
  // closes the connection. `done` is called as for check_join.
  void join(const std::shared_ptr<Conn>& conn, Clock::time_point now, std::function<void(bool)> done);

  // The connection's read side ended; `code` is the close code the peer
  // sent, or 1006 when the connection just dropped.
  void leave(Conn& conn, std::uint16_t code);

  // One text frame from a member.
  void receive(Conn& conn, std::string_view text, Clock::time_point now);
  // One binary frame: never forwarded, but it costs the sender a message
  // token like any other frame.
  void receive_binary(Conn& conn, Clock::time_point now);

  // Sends due pings, closes silent connections, aborts closes that did not
  // finish in time and forgets stale state.
  void tick(Clock::time_point now);

  // Closes every member with 1001.
  void shutdown(Clock::time_point now);

  // False while rooms are shared and the cluster cannot be reached: joins
  // are refused then, so a load balancer should send them elsewhere.
  [[nodiscard]] bool accepting_joins() const { return !cluster_ || cluster_->up(); }
  [[nodiscard]] std::string metrics_text() const;
  // The counters with the current connections and rooms filled in.
  [[nodiscard]] Metrics metrics() const;
  [[nodiscard]] std::size_t connection_count() const { return conns_.size(); }
  [[nodiscard]] const RoomTable& rooms() const { return table_; }

 private:
  JoinVerdict check_join_here(std::string_view query, const std::string& addr, Clock::time_point now);
  bool join_here(const std::shared_ptr<Conn>& conn, Clock::time_point now);
  // Starts a new member's clocks and message budget and counts it as
  // joined; the room table has already taken it.
  void take_in(const std::shared_ptr<Conn>& conn, Clock::time_point now);
  // Registers a connection the room already counts as a member.
  void add_member(const std::shared_ptr<Conn>& conn, Clock::time_point now);
  void on_joined_cluster(const std::shared_ptr<Conn>& conn, ClusterJoin result);

  void on_presence(const std::string& room, RoomView view) override;
  void on_close(const std::string& room, const std::string& cid, std::uint16_t code) override;
  void on_envelope(const std::string& room, const std::string& cid, std::string payload) override;
  void on_up() override;
  // Sends the room as the cluster last told it to this node's members.
  void send_view_presence(const std::string& room);
  // While the cluster cannot be told, a member that leaves this node is
  // taken out of the room as this node sees it.
  void drop_from_view(const std::string& room, const std::string& cid);
  void forget_view_if_unused(const std::string& room);

  void send_to(Conn& conn, std::shared_ptr<const std::string> text);
  void broadcast_presence(const std::string& room);
  void close_conn(ConnId id, std::uint16_t code, std::string_view reason, Clock::time_point now);
  bool take_message_token(Conn& conn, Clock::time_point now);
  Conn* find(ConnId id);

  Options opts_;
  LogSink log_;
  RoomTable table_;
  std::shared_ptr<SharedKeyedLimiter> addr_limiter_;
  KeyedLimiter room_limiter_;
  Metrics metrics_;
  std::unordered_map<ConnId, std::shared_ptr<Conn>> conns_;
  Clock::time_point last_prune_{};
  // The whole room, as last told by the cluster, for rooms with members
  // here.
  std::unordered_map<std::string, RoomView> views_;
  // Joins the cluster is deciding, by cid, with the close code of a close
  // that arrived before the answer did (0: none).
  std::unordered_map<std::string, std::uint16_t> pending_;
  // Rooms with such joins, and how many: their lists are kept even before
  // the first member here is in.
  std::unordered_map<std::string, std::size_t> pending_rooms_;
  // Last, so it goes first: its callbacks may still reach the Hub.
  std::unique_ptr<Cluster> cluster_;
};

// Rooms are named by a derivation of a secret; logs show only a prefix.
[[nodiscard]] std::string room_tag(std::string_view room);

}  // namespace nimbra::relay
