// Rooms shared through Redis. All room state is kept in Redis and changed
// only by the Lua scripts below, each one atomic and timed by Redis's own
// clock, so the relays' clocks and the order their requests race in do not
// matter. Every script that changes a room also publishes the outcome to
// the channel of each node with members there, in the same step: a node
// sees a room's changes in the order they happened.
//
// Keys (prefix nimbra:):
//   r:ROOM    the members in join order, JSON [{"c":cid,"d":did,"l":label,"n":node}]
//   x:ROOM    present while the room refuses joins after an expire (PX = the hold)
//   seq       one counter for every room's version
//   n:NODE    a node's liveness, PX NodeTtl, refreshed every SweepPeriod
//   nodes     the node ids ever seen and not yet swept
//   nr:NODE   rooms where the node has (or had) members, for the sweep
//   ja:ADDR, jr:ROOM   join-rate buckets {t: tokens, s: stamp ms}
// Channels: nimbra:DB:ch:NODE, one per node (channels are not per database).

#include "relay/redis_cluster.h"

#include <algorithm>
#include <atomic>

#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "relay/cid.h"
#include "relay/posix/redis_link.h"

namespace nimbra::relay {
namespace {

namespace net = boost::asio;

// Nodes of this process that are in an outage, so that the relay logs one
// line when the first loses Redis and one when the last has it back.
std::atomic<int> NodesInOutage{0};

constexpr const char* LuaCommon = R"lua(
local P = 'nimbra:'
local CH = ARGV[1]
local function now_ms()
  local t = redis.call('TIME')
  return tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
end
local function load(room)
  local s = redis.call('GET', P .. 'r:' .. room)
  if s then return cjson.decode(s) end
  return {}
end
local alive = {}
local function live(node)
  local v = alive[node]
  if v == nil then
    v = redis.call('EXISTS', P .. 'n:' .. node) == 1
    alive[node] = v
  end
  return v
end
local function save(room, ms)
  local v = redis.call('INCR', P .. 'seq')
  if #ms == 0 then
    redis.call('DEL', P .. 'r:' .. room)
  else
    redis.call('SET', P .. 'r:' .. room, cjson.encode(ms))
  end
  return v
end
local function publish_presence(room, v, ms)
  local msg = 'p\n' .. room .. '\n' .. v .. '\n' .. cjson.encode(ms)
  local seen = {}
  for _, m in ipairs(ms) do
    if not seen[m.n] then
      seen[m.n] = true
      redis.call('PUBLISH', CH .. m.n, msg)
    end
  end
end
local function tell_close(m, room, code)
  redis.call('PUBLISH', CH .. m.n, 'c\n' .. room .. '\n' .. m.c .. '\n' .. code)
end
local function take(key, cap, per_ms, now)
  local h = redis.call('HMGET', key, 't', 's')
  local tokens, stamp = tonumber(h[1]), tonumber(h[2])
  if not tokens then tokens, stamp = cap, now end
  tokens = math.min(cap, tokens + math.max(0, now - stamp) * per_ms)
  local ok = tokens >= 1
  if ok then tokens = tokens - 1 end
  redis.call('HSET', key, 't', tostring(tokens), 's', tostring(now))
  redis.call('PEXPIRE', key, math.ceil((cap - tokens) / per_ms) + 1000)
  return ok
end
)lua";

// ARGV: CH addr room did max rate_addr rate_room (rates per minute).
constexpr const char* LuaCheck = R"lua(
local addr, room, did = ARGV[2], ARGV[3], ARGV[4]
local max, ra, rr = tonumber(ARGV[5]), tonumber(ARGV[6]), tonumber(ARGV[7])
local now = now_ms()
if not take(P .. 'ja:' .. addr, ra, ra / 60000, now) then return {429, 'too many joins from address'} end
if room == '' then return {0, ''} end
if redis.call('EXISTS', P .. 'x:' .. room) == 1 then return {410, 'room expired'} end
local n, same = 0, false
for _, m in ipairs(load(room)) do
  if live(m.n) then
    if m.d == did then same = true else n = n + 1 end
  end
end
if not same and n >= max then return {409, 'room full'} end
if not take(P .. 'jr:' .. room, rr, rr / 60000, now) then return {429, 'too many joins to room'} end
return {0, ''}
)lua";

// ARGV: CH room cid did label node max. The same rules as the check, now
// with the member written in the same step, so no two joins can both take
// the last place.
constexpr const char* LuaJoin = R"lua(
local room, cid, did, label, node = ARGV[2], ARGV[3], ARGV[4], ARGV[5], ARGV[6]
local max = tonumber(ARGV[7])
if redis.call('EXISTS', P .. 'x:' .. room) == 1 then return {'expired'} end
local keep, old, n = {}, nil, 0
for _, m in ipairs(load(room)) do
  if live(m.n) then
    if m.d == did then old = m else keep[#keep + 1] = m; n = n + 1 end
  end
end
if n >= max then return {'full'} end
keep[#keep + 1] = {c = cid, d = did, l = label, n = node}
local v = save(room, keep)
redis.call('SADD', P .. 'nr:' .. node, room)
if old then tell_close(old, room, 4001) end
publish_presence(room, v, keep)
return {'ok', v, cjson.encode(keep)}
)lua";

// ARGV: CH room cid node
constexpr const char* LuaLeave = R"lua(
local room, cid, node = ARGV[2], ARGV[3], ARGV[4]
local keep, found, mine = {}, false, false
for _, m in ipairs(load(room)) do
  if m.c == cid and m.n == node then
    found = true
  else
    keep[#keep + 1] = m
    if m.n == node then mine = true end
  end
end
if not found then return 0 end
local v = save(room, keep)
if not mine then redis.call('SREM', P .. 'nr:' .. node, room) end
publish_presence(room, v, keep)
return 1
)lua";

// ARGV: CH room cid
constexpr const char* LuaRemove = R"lua(
local room = ARGV[2]
local keep, victim = {}, nil
for _, m in ipairs(load(room)) do
  if m.c == ARGV[3] then victim = m else keep[#keep + 1] = m end
end
if not victim then return 0 end
local v = save(room, keep)
tell_close(victim, room, 4002)
publish_presence(room, v, keep)
return 1
)lua";

// ARGV: CH room hold_ms
constexpr const char* LuaExpire = R"lua(
local room = ARGV[2]
redis.call('SET', P .. 'x:' .. room, '1', 'PX', ARGV[3])
for _, m in ipairs(load(room)) do tell_close(m, room, 4003) end
redis.call('DEL', P .. 'r:' .. room)
redis.call('INCR', P .. 'seq')
return 1
)lua";

// ARGV: CH. Any live node may run it; running it twice changes nothing.
constexpr const char* LuaSweep = R"lua(
for _, id in ipairs(redis.call('SMEMBERS', P .. 'nodes')) do
  if not live(id) then
    for _, room in ipairs(redis.call('SMEMBERS', P .. 'nr:' .. id)) do
      local ms, keep = load(room), {}
      for _, m in ipairs(ms) do
        if m.n ~= id then keep[#keep + 1] = m end
      end
      if #keep ~= #ms then publish_presence(room, save(room, keep), keep) end
    end
    redis.call('DEL', P .. 'nr:' .. id)
    redis.call('SREM', P .. 'nodes', id)
  end
end
return 0
)lua";

// ARGV: CH room node max, then cid did label for each of the node's
// members. The node's records that are not listed left meanwhile; a listed
// member whose device joined elsewhere meanwhile, or that no longer fits,
// is reported with the code to close it with.
constexpr const char* LuaResync = R"lua(
local room, node, max = ARGV[2], ARGV[3], tonumber(ARGV[4])
local given, listed = {}, {}
for i = 5, #ARGV, 3 do
  given[#given + 1] = {c = ARGV[i], d = ARGV[i + 1], l = ARGV[i + 2], n = node}
  listed[ARGV[i]] = true
end
local out = {'ok', 0, '[]'}
local ms = load(room)
if redis.call('EXISTS', P .. 'x:' .. room) == 1 then
  for _, g in ipairs(given) do out[#out + 1] = g.c; out[#out + 1] = 4003 end
  return out
end
local keep, present, dids, n = {}, {}, {}, 0
for _, m in ipairs(ms) do
  if live(m.n) and (m.n ~= node or listed[m.c]) then
    keep[#keep + 1] = m
    present[m.c] = true
    dids[m.d] = true
    n = n + 1
  end
end
for _, g in ipairs(given) do
  if not present[g.c] then
    if dids[g.d] then
      out[#out + 1] = g.c; out[#out + 1] = 4001
    elseif n >= max then
      out[#out + 1] = g.c; out[#out + 1] = 1013
    else
      keep[#keep + 1] = g
      dids[g.d] = true
      n = n + 1
    end
  end
end
local v = save(room, keep)
if #keep > 0 then redis.call('SADD', P .. 'nr:' .. node, room) end
publish_presence(room, v, keep)
out[2] = v
out[3] = cjson.encode(keep)
return out
)lua";

// ARGV: CH node room... : the node's records in any other room are gone.
constexpr const char* LuaForget = R"lua(
local node = ARGV[2]
local still = {}
for i = 3, #ARGV do still[ARGV[i]] = true end
for _, room in ipairs(redis.call('SMEMBERS', P .. 'nr:' .. node)) do
  if not still[room] then
    local ms, keep = load(room), {}
    for _, m in ipairs(ms) do
      if m.n ~= node then keep[#keep + 1] = m end
    end
    if #keep ~= #ms then publish_presence(room, save(room, keep), keep) end
    redis.call('SREM', P .. 'nr:' .. node, room)
  end
end
return 0
)lua";

// A script reply as strings; nullopt for an error or an unexpected shape.
std::optional<std::vector<std::string>> flatten(redisReply* r) {
  if (!r || r->type != REDIS_REPLY_ARRAY) return std::nullopt;
  std::vector<std::string> out;
  for (std::size_t i = 0; i < r->elements; ++i) {
    redisReply* e = r->element[i];
    switch (e->type) {
      case REDIS_REPLY_STRING:
      case REDIS_REPLY_STATUS: out.emplace_back(e->str, e->len); break;
      case REDIS_REPLY_INTEGER: out.push_back(std::to_string(e->integer)); break;
      default: return std::nullopt;
    }
  }
  return out;
}

class RedisCluster final : public Cluster {
 public:
  RedisCluster(const Options& opts, net::io_context& io, LogSink log)
      : opts_(opts),
        io_(io),
        log_(std::move(log)),
        node_(make_cid()),
        channel_prefix_("nimbra:" + std::to_string(opts.redis.db) + ":ch:"),
        where_(opts.redis.host + ":" + std::to_string(opts.redis.port)),
        retry_timer_(io),
        beat_timer_(io),
        connect_timer_(io),
        resolver_(io) {
    for (const char* body : {LuaCheck, LuaJoin, LuaLeave, LuaRemove, LuaExpire, LuaSweep, LuaResync, LuaForget})
      scripts_.push_back(std::string(LuaCommon) + body);
  }

  ~RedisCluster() override {
    *alive_ = false;
    for (auto& l : dying_) l->close(true);
    if (cmd_) cmd_->close(true);
    if (sub_) sub_->close(true);
  }

  void start() { connect(); }

  void set_events(ClusterEvents* events) override { events_ = events; }
  const std::string& node_id() const override { return node_; }
  bool up() const override { return state_ == State::Up; }

  void check_join(const std::string& addr, const std::string& room, const std::string& did,
                  std::function<void(ClusterCheck)> done) override {
    run(Check, {addr, room, did, std::to_string(opts_.max_room_members), number(opts_.join_rate_per_addr),
                number(opts_.join_rate_per_room)},
        [done = std::move(done)](redisReply* r) {
          auto flat = flatten(r);
          auto check = flat ? decode_check_reply(*flat) : std::nullopt;
          done(check ? *check : ClusterCheck{503, "room store unavailable"});
        });
  }

  void join(const std::string& room, const ClusterMember& m, std::function<void(ClusterJoin)> done) override {
    run(Join, {room, m.cid, m.did, m.label, node_, std::to_string(opts_.max_room_members)},
        [done = std::move(done)](redisReply* r) {
          auto flat = flatten(r);
          auto join = flat ? decode_join_reply(*flat) : std::nullopt;
          done(join ? std::move(*join) : ClusterJoin{});
        });
  }

  void leave(const std::string& room, const std::string& cid) override { run(Leave, {room, cid, node_}, nullptr); }
  void remove(const std::string& room, const std::string& cid) override { run(Remove, {room, cid}, nullptr); }
  void expire(const std::string& room) override {
    run(Expire, {room, std::to_string(std::max<long long>(1, opts_.expire_hold.count()))}, nullptr);
  }

  void forward(const std::string& node, const std::string& room, const std::string& cid,
               const std::string& payload) override {
    if (state_ != State::Up) return;
    cmd_->command({"PUBLISH", channel_prefix_ + node, encode_envelope_message(room, cid, payload)}, nullptr);
  }

  void resync(const std::string& room, const std::vector<ClusterMember>& members,
              std::function<void(ClusterResync)> done) override {
    std::vector<std::string> args{room, node_, std::to_string(opts_.max_room_members)};
    for (const auto& m : members) {
      args.push_back(m.cid);
      args.push_back(m.did);
      args.push_back(m.label);
    }
    run(Resync, std::move(args), [done = std::move(done)](redisReply* r) {
      auto flat = flatten(r);
      auto out = flat ? decode_resync_reply(*flat) : std::nullopt;
      done(out ? std::move(*out) : ClusterResync{});
    });
  }

  void forget_rooms_except(const std::vector<std::string>& rooms) override {
    std::vector<std::string> args{node_};
    args.insert(args.end(), rooms.begin(), rooms.end());
    run(Forget, std::move(args), nullptr);
  }

 private:
  enum Script { Check, Join, Leave, Remove, Expire, Sweep, Resync, Forget };
  enum class State { Down, Connecting, Up };

  static std::string number(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
  }

  // Runs a script; `done` gets nullptr when Redis is not reachable, at once
  // or once the connection is lost.
  void run(Script s, std::vector<std::string> args, RedisLink::ReplyFn done) {
    args.insert(args.begin(), {"EVAL", scripts_[s], "0", channel_prefix_});
    auto checked = [this, alive = alive_, done = std::move(done)](redisReply* r) {
      if (r && r->type == REDIS_REPLY_ERROR && *alive) log_(std::string("redis error ") + r->str);
      if (done) done(r);
    };
    if (state_ != State::Up || !cmd_->command(args, checked)) {
      if (done) done(nullptr);
    }
  }

  void connect() {
    state_ = State::Connecting;
    std::uint64_t gen = ++generation_;
    connect_timer_.expires_after(std::chrono::seconds(3));
    connect_timer_.async_wait([this, gen](const boost::system::error_code& ec) {
      if (ec) return;
      if (gen == generation_ && state_ == State::Connecting) fail(gen, "connect timed out");
    });
    boost::system::error_code literal;
    net::ip::make_address(opts_.redis.host, literal);
    if (!literal) return open_links(gen, opts_.redis.host);
    // hiredis would look a name up itself and block the loop meanwhile; the
    // resolver does it beside the loop, afresh for every attempt, so a Redis
    // that moved is found again.
    resolver_.async_resolve(
        opts_.redis.host, std::to_string(opts_.redis.port),
        [this, gen, alive = alive_](const boost::system::error_code& ec, net::ip::tcp::resolver::results_type found) {
          if (!*alive || gen != generation_) return;
          if (ec || found.empty()) return fail(gen, "cannot resolve the host name");
          // A name may stand for several addresses (::1 and 127.0.0.1, say)
          // of which only some answer: each attempt takes the next one.
          auto pick = std::next(found.begin(), static_cast<std::ptrdiff_t>(attempt_++ % found.size()));
          open_links(gen, pick->endpoint().address().to_string());
        });
  }

  void open_links(std::uint64_t gen, const std::string& address) {
    cmd_ = std::make_shared<RedisLink>(io_);
    sub_ = std::make_shared<RedisLink>(io_);
    links_up_ = 0;
    auto on_connect = [this, gen](bool ok) {
      if (gen != generation_) return;
      if (!ok) return fail(gen, "cannot connect");
      if (++links_up_ == 2) subscribe(gen);
    };
    auto on_drop = [this, gen] { fail(gen, "connection lost"); };
    if (!cmd_->start(address, opts_.redis.port, on_connect, on_drop) ||
        !sub_->start(address, opts_.redis.port, on_connect, on_drop)) {
      // Not from inside a hiredis callback here, but keep one path.
      net::post(io_, [this, gen, alive = alive_] {
        if (*alive) fail(gen, "cannot connect");
      });
    }
  }

  void subscribe(std::uint64_t gen) {
    if (opts_.redis.db != 0) cmd_->command({"SELECT", std::to_string(opts_.redis.db)}, nullptr);
    bool ok = sub_->subscribe(channel_prefix_ + node_, [this, gen](redisReply* r) {
      if (gen != generation_ || r->type != REDIS_REPLY_ARRAY || r->elements < 3) return;
      std::string_view kind(r->element[0]->str ? r->element[0]->str : "", r->element[0]->len);
      if (kind == "subscribe") {
        beat(gen, true);
        return;
      }
      if (kind != "message" || r->element[2]->type != REDIS_REPLY_STRING) return;
      deliver(std::string_view(r->element[2]->str, r->element[2]->len));
    });
    if (!ok) fail(gen, "cannot subscribe");
  }

  void deliver(std::string_view text) {
    auto msg = decode_node_message(text);
    if (!msg || !events_) return;
    switch (msg->kind) {
      case NodeMessage::Presence: events_->on_presence(msg->room, std::move(msg->view)); break;
      case NodeMessage::Close: events_->on_close(msg->room, msg->cid, msg->code); break;
      case NodeMessage::Envelope: events_->on_envelope(msg->room, msg->cid, std::move(msg->payload)); break;
    }
  }

  // Refreshes this node's liveness and sweeps dead nodes. The answer also
  // proves the connection still works: one that does not come within a
  // period ends the connection, which bounds every command's wait.
  void beat(std::uint64_t gen, bool first) {
    beat_answered_ = false;
    cmd_->command({"SET", "nimbra:n:" + node_, "1", "PX", std::to_string(NodeTtl.count())}, nullptr);
    cmd_->command({"SADD", "nimbra:nodes", node_}, nullptr);
    cmd_->command({"EVAL", scripts_[Sweep], "0", channel_prefix_}, [this, gen, first](redisReply* r) {
      if (gen != generation_ || !r) return;
      if (r->type == REDIS_REPLY_ERROR) log_(std::string("redis error ") + r->str);
      beat_answered_ = true;
      if (first) became_up();
    });
    beat_timer_.expires_after(SweepPeriod);
    beat_timer_.async_wait([this, gen](const boost::system::error_code& ec) {
      if (ec || gen != generation_) return;
      if (!beat_answered_) return fail(gen, "no answer within " + std::to_string(SweepPeriod.count()) + " ms");
      beat(gen, false);
    });
  }

  void became_up() {
    connect_timer_.cancel();
    state_ = State::Up;
    backoff_ = std::chrono::milliseconds(250);
    bool last_back = outage_logged_ && NodesInOutage.fetch_sub(1) == 1;
    outage_logged_ = false;
    if (!ever_up_) log_("redis connected " + where_ + " node=" + node_);
    else if (last_back) log_("redis reachable again " + where_ + "; resyncing members");
    ever_up_ = true;
    if (events_) events_->on_up();
  }

  void fail(std::uint64_t gen, const std::string& what) {
    if (gen != generation_ || state_ == State::Down) return;
    state_ = State::Down;
    ++generation_;
    connect_timer_.cancel();
    beat_timer_.cancel();
    if (!outage_logged_) {
      outage_logged_ = true;
      // Every loop of the relay is a node and sees the outage; the first to
      // see it speaks for the relay.
      if (NodesInOutage.fetch_add(1) == 0) {
        std::string detail = cmd_ && !cmd_->error().empty() ? cmd_->error() : sub_ ? sub_->error() : "";
        log_("redis unreachable " + where_ + " (" + what + (detail.empty() ? "" : ": " + detail) +
             "); new joins get 503 until it is back");
      }
    }
    // Freed from a handler of our own: this may run inside a hiredis
    // callback. Replies still owed then fail, which ends pending joins.
    dying_.push_back(std::move(cmd_));
    dying_.push_back(std::move(sub_));
    cmd_ = std::make_shared<RedisLink>(io_);
    sub_ = std::make_shared<RedisLink>(io_);
    net::post(io_, [this, alive = alive_] {
      if (!*alive) return;
      auto links = std::move(dying_);
      dying_.clear();
      for (auto& l : links) l->close(false);
    });
    retry_timer_.expires_after(backoff_);
    backoff_ = std::min(backoff_ * 2, std::chrono::milliseconds(5000));
    retry_timer_.async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;
      connect();
    });
  }

  Options opts_;
  net::io_context& io_;
  LogSink log_;
  ClusterEvents* events_ = nullptr;
  std::string node_;
  std::string channel_prefix_;
  std::string where_;
  std::vector<std::string> scripts_;
  std::shared_ptr<RedisLink> cmd_;
  std::shared_ptr<RedisLink> sub_;
  std::vector<std::shared_ptr<RedisLink>> dying_;
  net::steady_timer retry_timer_;
  net::steady_timer beat_timer_;
  net::steady_timer connect_timer_;
  net::ip::tcp::resolver resolver_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  State state_ = State::Down;
  std::uint64_t generation_ = 0;
  int links_up_ = 0;
  std::size_t attempt_ = 0;  // which of a name's addresses to try next
  bool beat_answered_ = false;
  bool ever_up_ = false;
  bool outage_logged_ = false;
  std::chrono::milliseconds backoff_{250};
};

}  // namespace

std::unique_ptr<Cluster> make_cluster(const Options& opts, net::io_context& io, LogSink log) {
  if (!opts.redis.enabled()) return nullptr;
  auto c = std::make_unique<RedisCluster>(opts, io, std::move(log));
  c->start();
  return c;
}

}  // namespace nimbra::relay
