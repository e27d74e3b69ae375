#include "relay/hub.h"

#include <algorithm>

#include "relay/envelope.h"

namespace nimbra::relay {

std::string room_tag(std::string_view room) { return std::string(room.substr(0, 8)); }

Hub::Hub(const Options& opts, LogSink log, std::shared_ptr<SharedKeyedLimiter> addr_limiter)
    : opts_(opts),
      log_(std::move(log)),
      table_(opts.max_room_members, opts.expire_hold),
      // Per-minute budgets become buckets that hold a minute's worth and
      // refill continuously.
      addr_limiter_(addr_limiter ? std::move(addr_limiter)
                                 : std::make_shared<SharedKeyedLimiter>(opts.join_rate_per_addr,
                                                                        opts.join_rate_per_addr / 60.0)),
      room_limiter_(opts.join_rate_per_room, opts.join_rate_per_room / 60.0) {}

std::variant<JoinRequest, Rejection> Hub::check_join(std::string_view query, const std::string& addr,
                                                    Clock::time_point now) {
  auto reject = [&](unsigned status, std::string reason) -> std::variant<JoinRequest, Rejection> {
    ++metrics_.joins_rejected_total;
    log_("rejected addr=" + addr + " status=" + std::to_string(status) + " reason=" + reason);
    return Rejection{status, std::move(reason)};
  };
  // The address budget is spent before anything else so that a client
  // sending garbage is slowed down as much as one sending valid joins.
  if (!addr_limiter_->try_take(addr, now)) return reject(429, "too many joins from address");
  auto parsed = parse_join_query(query);
  if (auto* err = std::get_if<QueryError>(&parsed)) return reject(400, err->reason);
  auto& req = std::get<JoinRequest>(parsed);
  switch (table_.admit(req.room, req.did, now)) {
    case Admission::Expired: return reject(410, "room expired");
    case Admission::Full: return reject(409, "room full");
    case Admission::Ok: break;
  }
  if (!room_limiter_.try_take(req.room, now)) return reject(429, "too many joins to room");
  return std::move(req);
}

bool Hub::join(const std::shared_ptr<Conn>& conn, Clock::time_point now) {
  Member m{conn->id, conn->cid, conn->did, conn->label};
  JoinOutcome out = table_.join(conn->room, std::move(m), now);
  if (out.status != Admission::Ok) {
    ++metrics_.joins_rejected_total;
    log_("rejected addr=" + conn->addr + " reason=" + (out.status == Admission::Full ? "room full" : "room expired"));
    return false;
  }
  conn->last_rx = now;
  conn->last_ping = now;
  conn->msg_bucket.emplace(opts_.msg_burst, opts_.msg_rate, now);
  conns_[conn->id] = conn;
  ++metrics_.joins_total;
  log_("join cid=" + conn->cid + " room=" + room_tag(conn->room) + " addr=" + conn->addr);

  const auto& members = *table_.members(conn->room);
  send_to(*conn, std::make_shared<const std::string>(joined_envelope(conn->cid, members)));
  auto presence = std::make_shared<const std::string>(presence_envelope(members));
  for (const auto& other : members)
    if (other.conn != conn->id)
      if (Conn* c = find(other.conn)) send_to(*c, presence);
  if (out.displaced) close_conn(*out.displaced, CloseTookOver, wire::EndTookOver, now);
  return true;
}

void Hub::leave(Conn& conn, std::uint16_t code) {
  auto it = conns_.find(conn.id);
  if (it == conns_.end()) return;
  // Keep the object alive until this function is done with it.
  auto keep = it->second;
  conns_.erase(it);
  log_("leave cid=" + conn.cid + " room=" + room_tag(conn.room) + " code=" + std::to_string(code));
  if (table_.leave(conn.room, conn.id)) broadcast_presence(conn.room);
}

bool Hub::take_message_token(Conn& conn, Clock::time_point now) {
  conn.last_rx = now;
  if (conn.closing) return false;
  if (conn.msg_bucket && !conn.msg_bucket->try_take(now)) {
    close_conn(conn.id, ClosePolicy, "rate limit", now);
    return false;
  }
  return true;
}

void Hub::receive_binary(Conn& conn, Clock::time_point now) { take_message_token(conn, now); }

void Hub::receive(Conn& conn, std::string_view text, Clock::time_point now) {
  if (!take_message_token(conn, now)) return;
  Decision d = route_envelope(text, Sender{conn.cid, conn.did});
  switch (d.action) {
    case Action::Ignore: return;
    case Action::Pong: {
      static const auto pong = std::make_shared<const std::string>(PongEnvelope);
      send_to(conn, pong);
      return;
    }
    case Action::Forward: {
      const Member* target = table_.find_cid(conn.room, d.target);
      if (!target) return;  // the peer left meanwhile; nothing to tell anyone
      Conn* dest = find(target->conn);
      if (!dest) return;
      ++metrics_.envelopes_forwarded_total;
      metrics_.bytes_forwarded_total += d.payload.size();
      send_to(*dest, std::make_shared<const std::string>(std::move(d.payload)));
      return;
    }
    case Action::Remove: {
      const Member* target = table_.find_cid(conn.room, d.target);
      if (!target) return;
      ConnId victim = target->conn;
      table_.leave(conn.room, victim);
      close_conn(victim, CloseRemoved, wire::EndRemoved, now);
      broadcast_presence(conn.room);
      return;
    }
    case Action::Expire: {
      std::string room = conn.room;  // conn may be closed below
      for (ConnId id : table_.expire(room, now)) close_conn(id, CloseExpired, wire::EndExpired, now);
      return;
    }
  }
}

void Hub::tick(Clock::time_point now) {
  std::vector<ConnId> silent;
  for (auto& [id, c] : conns_) {
    if (c->closing) {
      if (now >= c->close_by) {
        // Aborting ends the read side, which then leaves the room like any
        // other dropped connection.
        c->close_by = Clock::time_point::max();
        log_("close cid=" + c->cid + " room=" + room_tag(c->room) + " code=1006 reason=close timeout");
        c->abort();
      }
      continue;
    }
    if (now - c->last_rx >= opts_.idle_timeout) {
      silent.push_back(id);
    } else if (now - c->last_ping >= opts_.ping_interval) {
      c->last_ping = now;
      c->send_ping();
    }
  }
  for (ConnId id : silent) close_conn(id, CloseGoingAway, "idle", now);
  if (now - last_prune_ >= std::chrono::seconds(10)) {
    last_prune_ = now;
    addr_limiter_->prune(now);
    room_limiter_.prune(now);
    table_.prune(now);
  }
}

void Hub::shutdown(Clock::time_point now) {
  std::vector<ConnId> ids;
  for (auto& [id, c] : conns_) ids.push_back(id);
  for (ConnId id : ids) close_conn(id, CloseGoingAway, "shutdown", now);
}

Metrics Hub::metrics() const {
  Metrics m = metrics_;
  m.connections = conns_.size();
  m.rooms = table_.room_count();
  return m;
}

std::string Hub::metrics_text() const { return render_metrics(metrics()); }

void Hub::send_to(Conn& conn, std::shared_ptr<const std::string> text) {
  if (conn.closing) return;
  if (conn.queued_bytes() + text->size() > opts_.max_queued_bytes) {
    conn.closing = true;
    log_("close cid=" + conn.cid + " room=" + room_tag(conn.room) + " code=1006 reason=slow reader");
    conn.abort();
    return;
  }
  conn.send(std::move(text));
}

void Hub::broadcast_presence(const std::string& room) {
  const auto* members = table_.members(room);
  if (!members) return;
  auto presence = std::make_shared<const std::string>(presence_envelope(*members));
  for (const auto& m : *members)
    if (Conn* c = find(m.conn)) send_to(*c, presence);
}

void Hub::close_conn(ConnId id, std::uint16_t code, std::string_view reason, Clock::time_point now) {
  Conn* c = find(id);
  if (!c || c->closing) return;
  c->closing = true;
  log_("close cid=" + c->cid + " room=" + room_tag(c->room) + " code=" + std::to_string(code) +
       " reason=" + std::string(reason));
  // The frame gets one handshake time to go out behind what is queued and
  // the answer another; a peer that broke the rules gets neither.
  std::chrono::milliseconds wait = opts_.handshake_timeout;
  c->close_by = now + 2 * wait;
  if (code == ClosePolicy) {
    wait = std::min(wait, PolicyCloseWait);
    c->close_by = now + wait;
  }
  c->close(code, reason, wait);
}

Conn* Hub::find(ConnId id) {
  auto it = conns_.find(id);
  return it == conns_.end() ? nullptr : it->second.get();
}

}  // namespace nimbra::relay
