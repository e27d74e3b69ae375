#pragma once
// Rooms shared between relays. Each event loop of each relay is one node;
// the room state every node agrees on lives in a store (Redis) that only
// changes it in atomic steps, and each step tells the nodes with members in
// the room what changed, in the order the steps happened. The Hub keeps
// making the decisions it can make alone (forwarding between its own
// members, message rates, heartbeats) and asks the Cluster for the rest.
//
// No Asio here: the implementation lives beside the event loop it runs on,
// and the Hub's tests drive a fake.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbra::relay {

// One member of a room as every node sees it: the node it is connected to
// is part of the record.
struct ClusterMember {
  std::string cid;
  std::string did;
  std::string label;
  std::string node;
  bool operator==(const ClusterMember&) const = default;
};

// The whole room at one version. Versions come from one counter shared by
// all rooms, so a node can tell an old list from a newer one even across a
// room that emptied and filled again.
struct RoomView {
  std::uint64_t version = 0;
  std::vector<ClusterMember> members;
};

// The answer to a join asked before the handshake: 0 lets it in, otherwise
// the HTTP status and its reason.
struct ClusterCheck {
  unsigned status = 0;
  std::string reason;
};

struct ClusterJoin {
  enum Status { Ok, Full, Expired, Unavailable } status = Unavailable;
  RoomView view;  // with Ok: the room with the new member last
};

// What re-registering a node's members after an outage decided for each.
struct ClusterResync {
  bool ok = false;  // false: the store went away again; retried on the next reconnect
  RoomView view;
  // Members that may not stay, with the close code that says why.
  std::vector<std::pair<std::string, std::uint16_t>> closes;
};

// What the store tells this node.
class ClusterEvents {
 public:
  virtual ~ClusterEvents() = default;
  virtual void on_presence(const std::string& room, RoomView view) = 0;
  virtual void on_close(const std::string& room, const std::string& cid, std::uint16_t code) = 0;
  virtual void on_envelope(const std::string& room, const std::string& cid, std::string payload) = 0;
  // The store is reachable (again); the node re-registers its members.
  virtual void on_up() = 0;
};

class Cluster {
 public:
  virtual ~Cluster() = default;
  virtual void set_events(ClusterEvents* events) = 0;
  [[nodiscard]] virtual const std::string& node_id() const = 0;
  // False while the store cannot be reached: new joins are refused then.
  [[nodiscard]] virtual bool up() const = 0;

  // Every callback below is called exactly once, on the node's loop.
  // `room` empty: the request did not parse, and only the address budget
  // is spent, as for any join.
  virtual void check_join(const std::string& addr, const std::string& room, const std::string& did,
                          std::function<void(ClusterCheck)> done) = 0;
  virtual void join(const std::string& room, const ClusterMember& member, std::function<void(ClusterJoin)> done) = 0;
  // Fire and forget: the outcome reaches every node as presence or closes.
  virtual void leave(const std::string& room, const std::string& cid) = 0;
  virtual void remove(const std::string& room, const std::string& cid) = 0;
  virtual void expire(const std::string& room) = 0;
  virtual void forward(const std::string& node, const std::string& room, const std::string& cid,
                       const std::string& payload) = 0;
  // After an outage: the node's members of `room` as it has them now.
  virtual void resync(const std::string& room, const std::vector<ClusterMember>& members,
                      std::function<void(ClusterResync)> done) = 0;
  // After an outage: drops this node's records in every room not listed.
  virtual void forget_rooms_except(const std::vector<std::string>& rooms) = 0;
};

// Messages on a node's channel. One line each for the kind, the room and
// the member or version; the rest is the list or the envelope as it is.
struct NodeMessage {
  enum Kind { Presence, Close, Envelope } kind = Presence;
  std::string room;
  std::string cid;         // Close, Envelope
  std::uint16_t code = 0;  // Close
  RoomView view;           // Presence
  std::string payload;     // Envelope
};

[[nodiscard]] std::optional<NodeMessage> decode_node_message(std::string_view text);
[[nodiscard]] std::string encode_envelope_message(std::string_view room, std::string_view cid,
                                                  std::string_view payload);
// The member list as the store's scripts write it: [{"c","d","l","n"}...];
// an empty list may come as {}.
[[nodiscard]] std::optional<std::vector<ClusterMember>> decode_members(std::string_view json);

// Script replies, flattened to strings (integers in decimal).
[[nodiscard]] std::optional<ClusterCheck> decode_check_reply(const std::vector<std::string>& reply);
[[nodiscard]] std::optional<ClusterJoin> decode_join_reply(const std::vector<std::string>& reply);
[[nodiscard]] std::optional<ClusterResync> decode_resync_reply(const std::vector<std::string>& reply);

}  // namespace nimbra::relay
