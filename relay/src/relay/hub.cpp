/*
 * Carries out the relay's rules for joins, frames, heartbeats and closes, either alone or with a
 * Cluster that shares rooms with other nodes. Joins run in two steps, check_join before the
 * handshake and join after it; with a cluster, both steps finish in callbacks. conns_ owns every
 * member connection by ConnId, and table_ holds this node's members per room. With a cluster,
 * views_ keeps the cluster's versioned list of each room, while pending_ and pending_rooms_ track
 * joins still in flight so that events arriving early are not lost. Closing is two-phase:
 * close_conn marks a connection and gives it a deadline, and the connection's own leave call later
 * takes it out of the room.
 */
#include "relay/hub.h"

#include <algorithm>

#include "relay/envelope.h"

namespace nimbra::relay {

// substr clamps the count, so a room name shorter than 8 characters is returned whole.
std::string room_tag(std::string_view room) { return std::string(room.substr(0, 8)); }

namespace {
// Turns a close code from the cluster into the reason sent in the close frame; any code not listed
// gets "closed".
std::string_view close_reason(std::uint16_t code) {
  switch (code) {
    case CloseTookOver: return wire::EndTookOver;
    case CloseRemoved: return wire::EndRemoved;
    case CloseExpired: return wire::EndExpired;
    case CloseTryAgain: return "try again";
    default: return "closed";
  }
}

// Converts the cluster's room list into the Member form the envelope builders take; the members
// may sit on other nodes, so each one gets connection id 0.
std::vector<Member> as_members(const RoomView& view) {
  std::vector<Member> out;
  out.reserve(view.members.size());
  for (const auto& m : view.members) out.push_back(Member{0, m.cid, m.did, m.label});
  return out;
}
}  // namespace

// For example, join_rate_per_addr 30 gives a bucket of 30 tokens that refills at 0.5 per second.
Hub::Hub(const Options& opts, LogSink log, std::shared_ptr<SharedKeyedLimiter> addr_limiter,
         std::unique_ptr<Cluster> cluster)
    : opts_(opts),
      log_(std::move(log)),
      // With a cluster the table holds only this node's members, and the
      // limits and holds are the cluster's to apply.
      table_(cluster ? SIZE_MAX : opts.max_room_members, cluster ? Clock::duration::zero() : Clock::duration(opts.expire_hold)),
      // Per-minute budgets become buckets that hold a minute's worth and
      // refill continuously.
      addr_limiter_(addr_limiter ? std::move(addr_limiter)
                                 : std::make_shared<SharedKeyedLimiter>(opts.join_rate_per_addr,
                                                                        opts.join_rate_per_addr / 60.0)),
      room_limiter_(opts.join_rate_per_room, opts.join_rate_per_room / 60.0),
      cluster_(std::move(cluster)) {
  // The cluster calls back into this Hub from now on, which is why the destructor drops the
  // cluster before anything else.
  if (cluster_) cluster_->set_events(this);
}


// Resetting here ends the cluster while every other member is still alive, so none of its
// callbacks can reach a half-destroyed Hub.
Hub::~Hub() { cluster_.reset(); }

void Hub::check_join(std::string_view query, const std::string& addr, Clock::time_point now,
                     std::function<void(JoinVerdict)> done) {
  if (!cluster_) {
    done(check_join_here(query, addr, now));
    return;
  }
  // A down cluster refuses the join before the query is parsed, so no budget is asked for.
  if (!cluster_->up()) {
    // The outage has its own log line; one per refused join would flood it.
    ++metrics_.joins_rejected_total;
    done(Rejection{503, "room store unavailable"});
    return;
  }
  // A malformed query still goes to the cluster, with an empty room and did, so the address budget
  // is charged for garbage as well.
  auto parsed = parse_join_query(query);
  const auto* req = std::get_if<JoinRequest>(&parsed);
  std::string room = req ? req->room : std::string();
  std::string did = req ? req->did : std::string();
  // parsed, addr and done are moved or copied into the callback because it may run after
  // check_join has returned.
  cluster_->check_join(addr, room, did, [this, parsed = std::move(parsed), addr, done = std::move(done)](ClusterCheck c) {
    auto reject = [&](unsigned status, std::string reason) {
      ++metrics_.joins_rejected_total;
      if (status != 503) log_("rejected addr=" + addr + " status=" + std::to_string(status) + " reason=" + reason);
      done(Rejection{status, std::move(reason)});
    };
    // The address budget is spent first, as in memory.
    if (c.status == 429 && c.reason == "too many joins from address") return reject(c.status, c.reason);
    // The parse error is checked before any other cluster refusal. A bad query whose empty room
    // the cluster calls full therefore gets 400; an address over budget still gets 429.
    if (const auto* err = std::get_if<QueryError>(&parsed)) return reject(400, err->reason);
    if (c.status != 0) return reject(c.status, c.reason);
    done(std::get<JoinRequest>(parsed));
  });
}

// Checks run in order: address token, query, room admission, then room token. A join refused as
// full or expired therefore does not spend the room's budget. admit only checks; the seat is taken
// later, in join_here.
JoinVerdict Hub::check_join_here(std::string_view query, const std::string& addr, Clock::time_point now) {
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

// The cid and room are recorded as pending before the cluster is asked. An on_close or on_presence
// that arrives before the answer is then kept instead of dropped.
void Hub::join(const std::shared_ptr<Conn>& conn, Clock::time_point now, std::function<void(bool)> done) {
  if (!cluster_) {
    done(join_here(conn, now));
    return;
  }
  ClusterMember m{conn->cid, conn->did, conn->label, cluster_->node_id()};
  pending_[conn->cid] = 0;
  ++pending_rooms_[conn->room];
  cluster_->join(conn->room, m, [this, conn, done = std::move(done)](ClusterJoin r) {
    // The room count is released for both outcomes, and the entry is erased when its last pending
    // join ends.
    if (auto p = pending_rooms_.find(conn->room); p != pending_rooms_.end() && --p->second == 0) pending_rooms_.erase(p);
    bool ok = r.status == ClusterJoin::Ok;
    if (!ok) {
      pending_.erase(conn->cid);
      ++metrics_.joins_rejected_total;
      const char* why = r.status == ClusterJoin::Full      ? "room full"
                        : r.status == ClusterJoin::Expired ? "room expired"
                                                           : "room store unavailable";
      log_("rejected addr=" + conn->addr + " reason=" + why);
      // The view may have been kept only for this failed join.
      forget_view_if_unused(conn->room);
    } else {
      on_joined_cluster(conn, std::move(r));
    }
    done(ok);
  });
}

// Registers the member, then reconciles the answer's room list with any newer one received while
// the join was pending. Example: the answer has version 5 and views_ already holds 7. The member
// is sent list 7. If list 7 lacks its cid, it is closed as taken over when its did appears there,
// and as removed otherwise.
void Hub::on_joined_cluster(const std::shared_ptr<Conn>& conn, ClusterJoin r) {
  auto p = pending_.find(conn->cid);
  // A nonzero value is the code of a close that overtook the answer.
  std::uint16_t early_close = p == pending_.end() ? 0 : p->second;
  if (p != pending_.end()) pending_.erase(p);
  auto now = Clock::now();
  add_member(conn, now);
  // The joined envelope always uses the answer's list, even when a newer one is already stored.
  send_to(*conn, std::make_shared<const std::string>(joined_envelope(conn->cid, as_members(r.view))));
  auto& view = views_[conn->room];
  if (r.view.version > view.version) {
    view = std::move(r.view);
    auto presence = std::make_shared<const std::string>(presence_envelope(as_members(view)));
    // Only the other members hear presence; the new member learned the list from its joined
    // envelope.
    for (const auto& other : *table_.members(conn->room))
      if (other.conn != conn->id)
        if (Conn* c = find(other.conn)) send_to(*c, presence);
  } else if (view.version > r.view.version) {
    // The room moved on before the answer came: the member hears the newer
    // list, and if that list already went on without it, it goes.
    send_to(*conn, std::make_shared<const std::string>(presence_envelope(as_members(view))));
    bool listed = std::any_of(view.members.begin(), view.members.end(),
                              [&](const ClusterMember& m) { return m.cid == conn->cid; });
    if (!listed && early_close == 0) {
      bool same_device = std::any_of(view.members.begin(), view.members.end(),
                                     [&](const ClusterMember& m) { return m.did == conn->did; });
      early_close = same_device ? CloseTookOver : CloseRemoved;
    }
  }
  // Applied after add_member, so on_close finds the member in the table.
  if (early_close != 0) on_close(conn->room, conn->cid, early_close);
}

// conns_ takes shared ownership here; the message bucket starts full at msg_burst tokens.
void Hub::take_in(const std::shared_ptr<Conn>& conn, Clock::time_point now) {
  conn->last_rx = now;
  conn->last_ping = now;
  conn->msg_bucket.emplace(opts_.msg_burst, opts_.msg_rate, now);
  conns_[conn->id] = conn;
  ++metrics_.joins_total;
  log_("join cid=" + conn->cid + " room=" + room_tag(conn->room) + " addr=" + conn->addr);
}

void Hub::add_member(const std::shared_ptr<Conn>& conn, Clock::time_point now) {
  // The outcome's status is not checked: with a cluster the table has no size limit and no expiry
  // hold, and the cluster has already admitted the member.
  JoinOutcome out = table_.join(conn->room, Member{conn->id, conn->cid, conn->did, conn->label}, now);
  take_in(conn, now);
  // The displaced connection is closed only after the new one is registered.
  if (out.displaced) close_conn(*out.displaced, CloseTookOver, wire::EndTookOver, now);
}

bool Hub::join_here(const std::shared_ptr<Conn>& conn, Clock::time_point now) {
  Member m{conn->id, conn->cid, conn->did, conn->label};
  // The room may have filled or expired since check_join_here's admit, so this join can still
  // fail.
  JoinOutcome out = table_.join(conn->room, std::move(m), now);
  if (out.status != Admission::Ok) {
    ++metrics_.joins_rejected_total;
    log_("rejected addr=" + conn->addr + " reason=" + (out.status == Admission::Full ? "room full" : "room expired"));
    return false;
  }
  take_in(conn, now);

  const auto& members = *table_.members(conn->room);
  send_to(*conn, std::make_shared<const std::string>(joined_envelope(conn->cid, members)));
  auto presence = std::make_shared<const std::string>(presence_envelope(members));
  for (const auto& other : members)
    if (other.conn != conn->id)
      if (Conn* c = find(other.conn)) send_to(*c, presence);
  if (out.displaced) close_conn(*out.displaced, CloseTookOver, wire::EndTookOver, now);
  return true;
}

// Runs once per connection; a later call finds no conns_ entry and returns.
void Hub::leave(Conn& conn, std::uint16_t code) {
  auto it = conns_.find(conn.id);
  if (it == conns_.end()) return;
  // Keep the object alive until this function is done with it.
  auto keep = it->second;
  conns_.erase(it);
  log_("leave cid=" + conn.cid + " room=" + room_tag(conn.room) + " code=" + std::to_string(code));
  // false when the member was already taken out of the table, as by Remove or on_close, whose
  // callers already sent the new list.
  if (!table_.leave(conn.room, conn.id)) return;
  if (!cluster_) {
    broadcast_presence(conn.room);
  } else if (cluster_->up()) {
    // Everyone left in the room, here too, hears it from the cluster.
    cluster_->leave(conn.room, conn.cid);
    forget_view_if_unused(conn.room);
  } else {
    drop_from_view(conn.room, conn.cid);
  }
}

// Every frame counts as activity for the idle timeout, even on a closing connection, but a closing
// connection's frames go no further.
bool Hub::take_message_token(Conn& conn, Clock::time_point now) {
  conn.last_rx = now;
  if (conn.closing) return false;
  // A connection without a bucket is not limited.
  if (conn.msg_bucket && !conn.msg_bucket->try_take(now)) {
    // An empty bucket closes the sender with 1008 and the short PolicyCloseWait.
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
      // One pong buffer is shared by every connection.
      static const auto pong = std::make_shared<const std::string>(PongEnvelope);
      send_to(conn, pong);
      return;
    }
    case Action::Forward: {
      // A target on this node is looked up in the table first; only a cid unknown here is searched
      // for in the cluster's view of the room.
      const Member* target = table_.find_cid(conn.room, d.target);
      if (!target && cluster_) {
        auto v = views_.find(conn.room);
        if (v == views_.end() || !cluster_->up()) return;
        for (const auto& m : v->second.members) {
          // A member listed on this node but not in the table left already.
          if (m.cid != d.target || m.node == cluster_->node_id()) continue;
          ++metrics_.envelopes_forwarded_total;
          metrics_.bytes_forwarded_total += d.payload.size();
          cluster_->forward(m.node, conn.room, m.cid, d.payload);
          return;
        }
        return;
      }
      if (!target) return;  // the peer left meanwhile; nothing to tell anyone
      Conn* dest = find(target->conn);
      if (!dest) return;
      ++metrics_.envelopes_forwarded_total;
      metrics_.bytes_forwarded_total += d.payload.size();
      send_to(*dest, std::make_shared<const std::string>(std::move(d.payload)));
      return;
    }
    case Action::Remove: {
      // The cluster tells whichever node holds the target, this one included, through on_close.
      if (cluster_ && cluster_->up()) {
        // Wherever the member is, its node closes it when told.
        cluster_->remove(conn.room, d.target);
        return;
      }
      const Member* target = table_.find_cid(conn.room, d.target);
      if (!target) return;
      ConnId victim = target->conn;
      std::string cid = target->cid;
      // The member leaves the table before its close, so its own leave call later finds nothing
      // and sends no second list.
      table_.leave(conn.room, victim);
      close_conn(victim, CloseRemoved, wire::EndRemoved, now);
      if (cluster_) drop_from_view(conn.room, cid);
      else broadcast_presence(conn.room);
      return;
    }
    case Action::Expire: {
      std::string room = conn.room;  // conn may be closed below
      // table_.expire hands back the connections it ended, and each gets a 1000-range expire
      // close.
      for (ConnId id : table_.expire(room, now)) close_conn(id, CloseExpired, wire::EndExpired, now);
      if (cluster_) {
        views_.erase(room);
        if (cluster_->up()) cluster_->expire(room);
      }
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
    // A connection silent for idle_timeout is closed with 1001; otherwise it is pinged at most
    // once every ping_interval.
    if (now - c->last_rx >= opts_.idle_timeout) {
      silent.push_back(id);
    } else if (now - c->last_ping >= opts_.ping_interval) {
      c->last_ping = now;
      c->send_ping();
    }
  }
  for (ConnId id : silent) close_conn(id, CloseGoingAway, "idle", now);
  // last_prune_ starts at the clock's epoch, so the first tick always prunes.
  if (now - last_prune_ >= std::chrono::seconds(10)) {
    last_prune_ = now;
    addr_limiter_->prune(now);
    room_limiter_.prune(now);
    table_.prune(now);
  }
}

void Hub::shutdown(Clock::time_point now) {
  std::vector<ConnId> ids;
  // The ids are copied first, so close_conn never runs while conns_ is being walked.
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

// A reader that falls behind is aborted without a close frame, since the frame would only queue
// behind data the reader is not taking. Example: with a limit of 1 MiB, 1,000,000 bytes queued and
// a 100,000-byte envelope, the connection is aborted.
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

// Example: with handshake_timeout 5 s, the peer's answer is awaited 5 s and close_by is now + 10
// s. A 1008 close waits min(5 s, 250 ms) = 250 ms, and that is also its deadline.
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

// Lists at or below the stored version are dropped, so a reordered event never rolls the room
// back.
void Hub::on_presence(const std::string& room, RoomView view) {
  // Kept only for rooms with members here, or joining here: a member still
  // joining must not miss a list newer than the one its join answers with.
  if (!table_.members(room) && !pending_rooms_.contains(room)) return;
  auto& current = views_[room];
  if (view.version <= current.version) return;  // older than what was sent
  current = std::move(view);
  send_view_presence(room);
}

// A cid that is neither in the table nor pending is ignored.
void Hub::on_close(const std::string& room, const std::string& cid, std::uint16_t code) {
  const Member* m = table_.find_cid(room, cid);
  if (!m) {
    // A close that overtook the answer to the member's join.
    if (auto p = pending_.find(cid); p != pending_.end()) p->second = code;
    return;
  }
  ConnId id = m->conn;
  table_.leave(room, id);
  close_conn(id, code, close_reason(code), Clock::now());
  forget_view_if_unused(room);
}

void Hub::on_envelope(const std::string& room, const std::string& cid, std::string payload) {
  const Member* m = table_.find_cid(room, cid);
  if (!m) return;  // gone meanwhile, or never a member of that room
  if (Conn* c = find(m->conn)) send_to(*c, std::make_shared<const std::string>(std::move(payload)));
}

// Tells the cluster which rooms still have members here, then resyncs each one with its local
// members. Closes decided while the cluster was unreachable are applied before the new list is
// sent.
void Hub::on_up() {
  auto rooms = table_.room_names();
  cluster_->forget_rooms_except(rooms);
  for (const auto& room : rooms) {
    std::vector<ClusterMember> mine;
    for (const auto& m : *table_.members(room)) mine.push_back({m.cid, m.did, m.label, cluster_->node_id()});
    // The room is captured by value because the loop's copy is gone when the callback runs.
    cluster_->resync(room, mine, [this, room](ClusterResync r) {
      if (!r.ok) return;  // down again; the next reconnect resyncs
      for (const auto& [cid, code] : r.closes) on_close(room, cid, code);
      on_presence(room, std::move(r.view));
    });
  }
}

// Nothing is sent unless the room has members here and the cluster's list for it is known.
void Hub::send_view_presence(const std::string& room) {
  const auto* local = table_.members(room);
  auto v = views_.find(room);
  if (!local || v == views_.end()) return;
  auto presence = std::make_shared<const std::string>(presence_envelope(as_members(v->second)));
  for (const auto& m : *local)
    if (Conn* c = find(m.conn)) send_to(*c, presence);
}

void Hub::drop_from_view(const std::string& room, const std::string& cid) {
  auto v = views_.find(room);
  if (v != views_.end()) {
    std::erase_if(v->second.members, [&](const ClusterMember& m) { return m.cid == cid; });
    send_view_presence(room);
  }
  forget_view_if_unused(room);
}

// A view stays only while the room has members here or a join into it is pending.
void Hub::forget_view_if_unused(const std::string& room) {
  if (!table_.members(room) && !pending_rooms_.contains(room)) views_.erase(room);
}

Conn* Hub::find(ConnId id) {
  auto it = conns_.find(id);
  return it == conns_.end() ? nullptr : it->second.get();
}

}  // namespace nimbra::relay
