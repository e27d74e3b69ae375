// The session against relays on loopback: a scriptable fake for behaviour a
// healthy relay never shows, the real relay with nimbra-send for pairing.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "fake_relay.h"
#include "lib/identifiers.h"
#include "session/envelope.h"
#include "session/session_options.h"
#include "session/ws_stream.h"

// Tests the relay session against relays on loopback and checks what the host logs and reports.
// Host starts a session with spawn_session on its own Runtime, records every log line with its
// arrival time in a LogRecorder, and collects SessionEvents from a channel; tests wait on a log
// line or event with a deadline and then count what was recorded. Each FakeRelay runs a callback
// per accepted connection with that connection's index, so the first connection can misbehave
// while later ones just hold. ScriptedDevice plays a device inside those callbacks with the same
// envelope handling the session uses. Child spawns the real relay and send binaries and reads
// their pipes with poll-bounded reads, which is why environ is declared here for posix_spawn.
extern char** environ;

namespace nimbra::session {
namespace {

using namespace std::chrono_literals;
using testing::FakeRelay;
using testing::FakeRelayOptions;
using testing::RelayConn;
using Clock = std::chrono::steady_clock;

// Log lines with their arrival times, safe to fill from the runtime.
class LogRecorder {
 public:
  // The returned lambda captures this, so the recorder must outlive every call the runtime makes
  // into it. Each line is appended under the lock and all waiters are woken. If the line equals
  // the stall line, the calling thread then sleeps for the stall duration.
  LogSink sink() {
    return [this](std::string_view line) {
      // Zero unless the line matches, so sleep_for returns at once for every other line.
      Clock::duration stall{};
      {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(Clock::now(), std::string(line));
        changed_.notify_all();
        // Every line equal to stall_line_ stalls, not only the first one.
        if (line == stall_line_) stall = stall_for_;
      }
      // The sleep happens after the lock's scope has closed, so wait_for, count and lines stay
      // usable from the test thread while the logging thread is held.
      std::this_thread::sleep_for(stall);
    };
  }
  // Logging `line` holds the session's strand for `how_long`, as a slow
  // handler would.
  void stall_on(std::string line, Clock::duration how_long) {
    std::lock_guard lock(mutex_);
    stall_line_ = std::move(line);
    stall_for_ = how_long;
  }
  // Counts every occurrence since the session began, not only new ones: wait_for("joined", 2)
  // holds once a second "joined" has been logged, however many waits came before. The predicate is
  // rechecked on each notify, and the call returns false when the limit passes first.
  bool wait_for(const std::string& line, std::size_t times = 1, Clock::duration limit = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return count_locked(line) >= times; });
  }
  std::size_t count(const std::string& line) {
    std::lock_guard lock(mutex_);
    return count_locked(line);
  }
  // Returns a copy, so callers can iterate and compare times without holding the lock while the
  // runtime keeps logging.
  std::vector<std::pair<Clock::time_point, std::string>> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  // Callers must already hold mutex_. The scan is linear and compares whole lines exactly.
  std::size_t count_locked(const std::string& line) const {
    return std::count_if(lines_.begin(), lines_.end(), [&](const auto& entry) { return entry.second == line; });
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<Clock::time_point, std::string>> lines_;
  std::string stall_line_;
  Clock::duration stall_for_{};
};

// A host session with scaled-down timing and a captured log.
struct Host {
  // Declared first so they outlive the runtime's threads.
  LogRecorder log;
  // Receives what the session sends on the channel. drain moves it into events, which keeps the
  // full history for the session's lifetime.
  base::Receiver<SessionEvent> events_rx;
  std::vector<SessionEvent> events;
  Runtime runtime{2};
  // Returned by spawn_session. The tests make the session leave either by sending an empty command
  // or by resetting this sender.
  CommandSender sender;

  // Scales every default timing value by the same factor. The 0.01 default keeps back-offs and
  // heartbeats short enough for loopback tests.
  explicit Host(const std::string& relay_url, double scale = 0.01, std::string extra_ca = {})
      : Host(relay_url, SessionTiming{}.scaled(scale), std::move(extra_ca)) {}
  // ScriptedDevice derives its room from "ABCD2345", so the default code here and that one must
  // lead to the same room for pairing to succeed. An empty extra_ca adds no certificate.
  Host(const std::string& relay_url, SessionTiming timing, std::string extra_ca = {},
       std::string code = "ABCD-2345") {
    auto [tx, rx] = base::make_channel<SessionEvent>();
    events_rx = std::move(rx);
    SessionOptions options;
    options.timing = timing;
    options.log = log.sink();
    options.extra_ca_file = std::move(extra_ca);
    sender = spawn_session(runtime, code, "host-did-0123456789AB", "Nimbra Helper \u2014 PC (Windows)", relay_url,
                           tx, options);
  }

  // Non-blocking: it stops at the first empty try_receive.
  void drain() {
    while (auto event = events_rx.try_receive()) events.push_back(std::move(*event));
  }
  // Waits for an event of `kind` whose text is `text` (any text when empty).
  std::optional<SessionEvent> wait_event(SessionEvent::Kind kind, const std::string& text = {},
                                         Clock::duration limit = 10s) {
    // seen restarts at 0 on each call, so the search also finds events drained by earlier calls.
    // Two calls with the same kind and text return the same first match. Events are polled every 5
    // ms, and the deadline is checked only after a scan, so one last scan always happens.
    const auto until = Clock::now() + limit;
    for (std::size_t seen = 0;; std::this_thread::sleep_for(5ms)) {
      drain();
      for (; seen < events.size(); ++seen) {
        if (events[seen].kind == kind && (text.empty() || events[seen].text == text)) return events[seen];
      }
      if (Clock::now() > until) return std::nullopt;
    }
  }
  // Drains first, then counts every matching event seen since the session began.
  std::size_t count_events(SessionEvent::Kind kind, const std::string& text) {
    drain();
    return std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.kind == kind && e.text == text; });
  }
};

// A minimal "joined" that gives the host the connection id h1 and no peers, so it is in the room
// with nobody to pair with.
std::string joined_envelope(const std::string& cid = "h1") {
  return boost::json::serialize(boost::json::object{{"type", "joined"}, {"cid", cid}, {"peers", boost::json::array{}}});
}

// Accepts and holds every further connection until the host goes.
void hold(RelayConn& conn) {
  // Keeps reading until read_text yields nothing, which ends the callback and so the connection.
  conn.send_text(joined_envelope());
  while (conn.read_text()) {
  }
}

// Binds a fake relay just long enough to learn a free port. Once the probe is destroyed,
// connecting to that port fails, and the tests expect "connect failed kind net".
unsigned short unused_port() {
  FakeRelay probe([](RelayConn&, int) {});
  return probe.port();  // closed again when the probe goes
}

// The relay callback runs on the relay's thread, so the request's header names and target are
// copied under the mutex before the test thread reads them.
TEST(SessionRelay, HandshakeSendsOnlyTheRequiredHeaders) {
  std::mutex mutex;
  std::vector<std::string> headers;
  std::string target;
  FakeRelay relay([&](RelayConn& conn, int) {
    {
      std::lock_guard lock(mutex);
      headers = conn.header_names;
      target = conn.target;
    }
    hold(conn);
  });
  Host host(relay.url());
  ASSERT_TRUE(host.log.wait_for("joined"));
  std::lock_guard lock(mutex);
  // The set comparison checks which names were sent, and the size check catches any that were
  // repeated.
  EXPECT_EQ(std::set<std::string>(headers.begin(), headers.end()),
            (std::set<std::string>{"Host", "Upgrade", "Connection", "Sec-WebSocket-Key", "Sec-WebSocket-Version"}));
  EXPECT_EQ(headers.size(), 5u);
  // The label is percent-encoded byte by byte, including the UTF-8 em dash, the spaces and both
  // parentheses.
  EXPECT_TRUE(std::regex_match(target, std::regex("/ws\\?room=[A-Za-z0-9_-]{43}&did=host-did-0123456789AB&label="
                                                  "Nimbra%20Helper%20%E2%80%94%20PC%20%28Windows%29")))
      << target;
  // The status event carries the same session id that the sender reports.
  EXPECT_EQ(host.wait_event(SessionEvent::Kind::Status, "waiting for a device")->session, host.sender.session());
}

// One way for the first connection to end, together with what the host must log and report
// afterwards.
struct EndCase {
  const char* name;
  std::function<void(RelayConn&)> act;
  const char* log_line;                 // written when the connection ends, if any
  std::optional<std::string> terminal;  // reason, or reconnect when absent
  bool client_closes = false;           // the host sends its close frame first
};

// Each case gets a fresh relay and host. The first connection gets "joined", waits 20 ms, then
// ends in the case's way; later connections just hold. Terminal cases must end the session with
// exactly one connection and no reconnect. The others must reconnect, show the reconnecting status
// and never report SessionEnded. A close code is logged once as "close N", while errors and a
// dropped stream log no "close" line. For terminal errors the host closes first.
TEST(SessionRelay, HowConnectionsEnd) {
  const auto error = [](const char* code) {
    return [code](RelayConn& conn) {
      conn.send_text(boost::json::serialize(boost::json::object{{"type", "error"}, {"code", code}}));
    };
  };
  const auto close = [](std::uint16_t code) { return [code](RelayConn& conn) { conn.send_close(code); }; };
  const std::vector<EndCase> cases = {
      {"close 4001", close(4001), "close 4001", "this device connected elsewhere"},
      {"close 4002", close(4002), "close 4002", "removed from the room"},
      {"close 4003", close(4003), "close 4003", "code expired"},
      {"close 1000", close(1000), "close 1000", std::nullopt},
      {"close 4000", close(4000), "close 4000", std::nullopt},
      {"error tookover", error("tookover"), nullptr, "this device connected elsewhere", true},
      {"error removed", error("removed"), nullptr, "removed from the room", true},
      {"error expired", error("expired"), nullptr, "code expired", true},
      {"end of stream", [](RelayConn& conn) { conn.drop(); }, nullptr, std::nullopt},
  };
  // The table maps both close 4001 and error "tookover" to the same reason, and likewise 4002 with
  // "removed" and 4003 with "expired"; close codes 1000 and 4000 and a plain end of stream lead to
  // a reconnect.
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> client_closed{false};
    FakeRelay relay([&](RelayConn& conn, int index) {
      if (index > 0) return hold(conn);
      conn.send_text(joined_envelope());
      std::this_thread::sleep_for(20ms);
      c.act(conn);
      while (conn.read_text()) {
      }
      // Recorded after the read loop ends, so it tells whether the host's close frame came before
      // the connection closed.
      client_closed = conn.closed_by_client();
    });
    Host host(relay.url());
    if (c.terminal) {
      ASSERT_TRUE(host.wait_event(SessionEvent::Kind::SessionEnded, *c.terminal));
      ASSERT_TRUE(host.log.wait_for("terminal " + *c.terminal));
      std::this_thread::sleep_for(100ms);  // far beyond the scaled back-off
      EXPECT_EQ(relay.connections(), 1);
      EXPECT_EQ(host.log.count("reconnect attempt 1"), 0u);
      EXPECT_FALSE(host.sender.send({}));  // the session has ended
    } else {
      ASSERT_TRUE(host.log.wait_for("reconnect attempt 1"));
      ASSERT_TRUE(host.log.wait_for("socket open", 2));
      EXPECT_TRUE(host.wait_event(SessionEvent::Kind::Status, std::string(StatusReconnecting)));
      host.drain();
      for (const auto& event : host.events) {
        EXPECT_NE(event.kind, SessionEvent::Kind::SessionEnded) << event.text;
      }
    }
    if (c.log_line) {
      EXPECT_EQ(host.log.count(c.log_line), 1u);
    } else {
      for (const auto& [when, line] : host.log.lines()) {
        EXPECT_FALSE(line.starts_with("close ")) << line;
      }
    }
    if (c.client_closes) {
      // Polls for at most 200 × 5 ms = 1 s, because the relay thread sets the flag only after its
      // read loop has ended.
      for (int i = 0; i < 200 && !client_closed; ++i) std::this_thread::sleep_for(5ms);
      EXPECT_TRUE(client_closed);
    }
  }
}

// A paired device played inside the fake relay with the same pairing code,
// so the test controls exactly which texts reach the host and in what order.
struct ScriptedDevice {
  // The connection id the relay stamps as "from" on everything this device sends.
  std::string cid;
  // A fresh device id on each construction, with the room derived from the same code as the host's
  // default.
  RoomIdentity me{"ABCD2345", core::new_device_id(), core::derive_room_id("ABCD2345")};
  // Fed to handle_envelope on every call. After pairing, its link_table holds the link to the host
  // under the host's connection id.
  ConnectionState state;

  // Feeds an envelope the relay would deliver to the device; returns what
  // the device sends, rewritten as the host receives it.
  std::vector<std::string> receive(const std::string& frame) {
    // Runs the frame through handle_envelope with log and event callbacks that do nothing. Each
    // frame the device would send then has "to" removed and "from" and "did" set to this device's
    // values, which is how the relay delivers it.
    std::vector<std::string> out;
    for (const std::string& sent : handle_envelope(state, frame, me, [](std::string_view) {}, [](SessionEvent) {}).sends) {
      boost::json::object envelope = parse_envelope(sent)->as_object();
      envelope.erase("to");
      envelope["from"] = cid;
      envelope["did"] = me.did;
      out.push_back(boost::json::serialize(envelope));
    }
    return out;
  }
  // Each call takes the next sealed number from the link to host_cid, so a text that is sealed but
  // never sent leaves a gap in the numbering, as "two" does below. at() throws if that link does
  // not exist yet.
  std::string seal(std::string_view text, const std::string& host_cid = "h1") {
    const core::Sealed sealed = core::seal_next(state.tables.link_table.at(host_cid).send, text);
    return boost::json::serialize(
        boost::json::object{{"type", "text"}, {"from", cid}, {"n", sealed.n}, {"blob", sealed.blob}});
  }
  // The key "blob":" is 8 characters long, so adding 12 lands on the fourth character of the blob
  // value. That character is swapped between 'A' and 'B', which keeps the frame valid JSON while
  // its contents no longer open.
  std::string corrupt(std::string_view text) {
    std::string frame = seal(text);
    const auto at = frame.find("\"blob\":\"") + 12;
    frame[at] = frame[at] == 'A' ? 'B' : 'A';
    return frame;
  }
};

// Relays the host's "pake" to the device and the device's answer back.
bool pair_through(RelayConn& conn, ScriptedDevice& device, const std::string& host_did) {
  while (auto text = conn.read_text()) {
    const auto envelope = parse_envelope(*text);
    if (!envelope || string_member_or_empty(*envelope, "type") != "pake") continue;
    boost::json::object delivered = envelope->as_object();
    delivered.erase("to");
    delivered["from"] = "h1";
    delivered["did"] = host_did;
    for (const std::string& answer : device.receive(boost::json::serialize(delivered))) conn.send_text(answer);
    return device.state.tables.link_table.contains("h1");
  }
  return false;
}

// Takes the text between "&did=" and the next '&'. For "/ws?room=R&did=X&label=L" this gives "X".
// If no '&' follows, substr takes the rest.
std::string did_of(const std::string& target) {
  const auto from = target.find("&did=") + 5;
  return target.substr(from, target.find('&', from) - from);
}

// The first connection checks order, gaps, corruption and unknown senders. The second checks a
// pairing that the device starts. Texts are reported in arrival order ("three" before "one"), and
// the lost "two" is never reported. Two corrupt texts give two failed-open log lines but only one
// hint status. The "late" text, which arrives after a presence that no longer lists the device, is
// logged as belonging to an unknown channel.
TEST(SessionRelay, TextsFromADeviceThroughTheConnection) {
  std::atomic<bool> paired{false};
  FakeRelay relay([&](RelayConn& conn, int index) {
    const std::string host_did = did_of(conn.target);
    // The host's own entry, with its did taken from the request target, so the peer lists look
    // like what a relay would send.
    const boost::json::object self{{"cid", "h1"}, {"did", host_did}, {"state", "here"}};
    if (index == 0) {
      // The host begins: the device is listed in "joined", beside the host itself.
      ScriptedDevice device;
      device.cid = "d1";
      conn.send_text(boost::json::serialize(boost::json::object{
          {"type", "joined"},
          {"cid", "h1"},
          {"peers", boost::json::array{self, boost::json::object{{"cid", "d1"}, {"did", device.me.did},
                                                                 {"label", "Phone"}, {"state", "here"}}}}}));
      if (!pair_through(conn, device, host_did)) return;
      const std::string one = device.seal("one");
      device.seal("two");  // lost on the way
      conn.send_text(device.seal("three"));
      conn.send_text(one);
      conn.send_text(device.corrupt("bad"));
      conn.send_text(device.corrupt("bad"));
      const std::string late = device.seal("late");
      conn.send_text(boost::json::serialize(boost::json::object{{"type", "presence"}, {"peers", boost::json::array{self}}}));
      conn.send_text(late);
      conn.send_text(R"({"type":"error","message":"first done"})");
      std::this_thread::sleep_for(50ms);
      return;  // the relay drops the connection: the host reconnects
    }
    if (index == 1) {
      // The device begins: its "pake" arrives from a connection never listed.
      conn.send_text(boost::json::serialize(
          boost::json::object{{"type", "joined"}, {"cid", "h1"}, {"peers", boost::json::array{self}}}));
      ScriptedDevice device;
      device.cid = "d2";
      // The device handles its own "joined", where the host is already present, and sends whatever
      // that produces first. The host therefore receives a "pake" from d2 before any list has
      // named d2.
      const auto opening = device.receive(boost::json::serialize(boost::json::object{
          {"type", "joined"},
          {"cid", "d2"},
          {"peers", boost::json::array{self, boost::json::object{{"cid", "d2"}, {"did", device.me.did},
                                                                 {"label", "Tablet"}, {"state", "here"}}}}}));
      for (const std::string& frame : opening) conn.send_text(frame);
      if (!pair_through(conn, device, host_did)) return;
      paired = true;
      conn.send_text(device.corrupt("bad"));
      conn.send_text(device.seal(R"({"mid":"m","text":"from the tablet"})"));
    }
    hold(conn);
  });
  Host host(relay.url());
  // "first done" is a status marker that is delivered only after every frame before it has been
  // handled.
  ASSERT_TRUE(host.wait_event(SessionEvent::Kind::Status, "first done"));
  host.drain();
  std::vector<std::pair<std::string, std::string>> texts;
  for (const auto& e : host.events) {
    if (e.kind == SessionEvent::Kind::TextReceived) texts.emplace_back(e.text, e.label);
  }
  EXPECT_EQ(texts, (std::vector<std::pair<std::string, std::string>>{{"three", "Phone"}, {"one", "Phone"}}));
  EXPECT_EQ(host.count_events(SessionEvent::Kind::Status, std::string(StatusOpenFailedHint)), 1u);
  EXPECT_EQ(host.log.count("text failed to open"), 2u);
  EXPECT_EQ(host.log.count("text for unknown channel"), 1u);
  EXPECT_EQ(host.count_events(SessionEvent::Kind::Status, "waiting for a device"), 1u);  // after the presence

  // The second connection counts failed opens afresh, and a sender it has
  // never seen listed is labelled "device".
  ASSERT_TRUE(host.wait_event(SessionEvent::Kind::TextReceived, "from the tablet"));
  EXPECT_TRUE(paired);
  EXPECT_EQ(host.count_events(SessionEvent::Kind::Status, std::string(StatusOpenFailedHint)), 2u);
  for (const auto& e : host.events) {
    if (e.text == "from the tablet") {
      EXPECT_EQ(e.label, "device");
    }
  }
  EXPECT_EQ(host.log.count("channel up"), 2u);
}

// An error whose code does not end the session only becomes a status: its message when it has one,
// and "error" when it has none. The connection stays open and no reconnect follows.
TEST(SessionRelay, NonTerminalErrorShowsItsMessageAndKeepsTheConnection) {
  FakeRelay relay([](RelayConn& conn, int) {
    conn.send_text(joined_envelope());
    conn.send_text(R"({"type":"error","code":"full","message":"room is full"})");
    conn.send_text(R"({"type":"error"})");
    while (conn.read_text()) {
    }
  });
  Host host(relay.url());
  EXPECT_TRUE(host.wait_event(SessionEvent::Kind::Status, "room is full"));
  EXPECT_TRUE(host.wait_event(SessionEvent::Kind::Status, "error"));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(relay.connections(), 1);
  EXPECT_EQ(host.log.count("reconnect attempt 1"), 0u);
}

// Every frame in the list must be dropped without a reconnect and without reporting a text. The
// list covers empty input, non-JSON, truncated JSON, wrong root and member types, a fake text with
// no link, bad pairing messages and a text carrying a 2 << 20 = 2 MiB blob.
TEST(SessionRelay, MalformedFramesNeitherEndTheConnectionNorHandAnythingOn) {
  const std::vector<std::string> frames = {
      "",
      "not json",
      "{\"type\":",
      "[1,2]",
      R"({"type":42})",
      R"({"type":"text","from":"d1","n":0,"blob":"AAAA"})",
      R"({"type":"text","from":5,"n":-1,"blob":[]})",
      R"({"type":"pake","from":"d1","did":"x","msg":"not-a-pairing-message"})",
      R"({"type":"pake","from":"d1","did":3,"msg":"x"})",
      R"({"type":"joined","cid":7,"peers":[1,"x",{"cid":2}]})",
      R"({"type":"presence","peers":"all"})",
      "{\"type\":\"text\",\"blob\":\"" + std::string(2 << 20, 'A') + "\"}",
  };
  FakeRelay relay([&](RelayConn& conn, int) {
    conn.send_text(joined_envelope());
    for (const std::string& frame : frames) conn.send_text(frame);
    conn.send_text(R"({"type":"error","message":"still here"})");
    while (conn.read_text()) {
    }
  });
  // Unscaled enough that a loaded machine cannot turn parsing the 2 MiB
  // frame into a dead relay: this test is about what frames do, not timing.
  Host host(relay.url(), 0.1);
  // The marker comes after every bad frame, so all of them were handled.
  ASSERT_TRUE(host.wait_event(SessionEvent::Kind::Status, "still here"));
  EXPECT_EQ(host.log.count("socket open"), 1u);
  EXPECT_EQ(host.log.count("reconnect attempt 1"), 0u);
  for (const auto& event : host.events) EXPECT_NE(event.kind, SessionEvent::Kind::TextReceived) << event.text;
  EXPECT_EQ(host.log.count("handshake failed"), 1u);  // only the peer it began an exchange with
  EXPECT_EQ(relay.connections(), 1);
}

TEST(SessionRelay, HeartbeatKeepsAQuietRelayAliveAndGivesUpASilentOne) {
  // Wide margins between the ping and the dead-relay limit keep this stable
  // on a loaded machine.
  SessionTiming timing = SessionTiming{}.scaled(0.01);
  // With pings every 100 ms and a 600 ms limit, up to six pings fit within one dead-relay window.
  timing.ping_every = 100ms;
  timing.dead_after = 600ms;

  // Answers every heartbeat but sends nothing else: the host must ping
  // before its dead-relay deadline rather than only after it.
  std::atomic<int> pings{0};
  // Answers each heartbeat with a pong and sends nothing else. Pongs are the only frames that keep
  // the host's deadline from running out.
  FakeRelay quiet([&](RelayConn& conn, int) {
    conn.send_text(joined_envelope());
    while (auto text = conn.read_text()) {
      if (*text == PingEnvelope) {
        ++pings;
        conn.send_text(R"({"type":"pong"})");
      }
    }
  });
  {
    Host host(quiet.url(), timing);
    ASSERT_TRUE(host.log.wait_for("joined"));
    // Waits 1.8 s, three times the limit. At 100 ms per ping about 18 pings could be sent, so
    // requiring 6 leaves room for a loaded machine.
    std::this_thread::sleep_for(3 * timing.dead_after);
    EXPECT_GE(pings.load(), 6);
    EXPECT_EQ(host.log.count("heartbeat dead"), 0u);
    EXPECT_EQ(quiet.connections(), 1);
  }

  // Joins late and then never says anything again.
  FakeRelay silent([&](RelayConn& conn, int index) {
    if (index > 0) return hold(conn);
    // Waits 300 ms, half the limit, before joining, then never answers a ping.
    std::this_thread::sleep_for(300ms);
    conn.send_text(joined_envelope());
    while (conn.read_text()) {
    }
  });
  Host host(silent.url(), timing);
  ASSERT_TRUE(host.log.wait_for("heartbeat dead"));
  ASSERT_TRUE(host.log.wait_for("reconnect attempt 1"));
  const auto lines = host.log.lines();
  // Returns the time of the first matching line, or time_point::max when the line was never
  // logged.
  const auto at = [&](const std::string& line) {
    const auto it = std::find_if(lines.begin(), lines.end(), [&](const auto& e) { return e.second == line; });
    return it == lines.end() ? Clock::time_point::max() : it->first;
  };
  // Silence before "joined" within the dead-relay limit is tolerated.
  EXPECT_GE(at("joined") - at("socket open"), 250ms);
  EXPECT_LT(at("joined"), at("heartbeat dead"));
  // The deadline is measured from "joined", the last frame received, and not from when the socket
  // opened.
  EXPECT_GE(at("heartbeat dead") - at("joined"), timing.dead_after - 10ms);
}

// The log sink holds the thread that logs "joined" for 3 × 400 = 1200 ms, three times the
// dead-relay limit. Frames and pongs that arrive during that time wait in line. The host must not
// mistake the time its own handler held the loop for a silent relay.
TEST(SessionRelay, AHandlerThatHoldsTheLoopIsNotTakenForSilence) {
  SessionTiming timing = SessionTiming{}.scaled(0.01);
  timing.ping_every = 100ms;
  timing.dead_after = 400ms;
  std::atomic<bool> ready{false};
  FakeRelay relay([&](RelayConn& conn, int) {
    // Waits until the stall has been armed, for up to 5 s, so "joined" cannot be logged before
    // stall_on takes effect.
    for (const auto until = Clock::now() + 5s; !ready && Clock::now() < until;) std::this_thread::sleep_for(5ms);
    conn.send_text(joined_envelope());
    // Arrives while the host is still busy with "joined".
    conn.send_text(R"({"type":"error","message":"sent during the stall"})");
    while (auto text = conn.read_text()) {
      if (*text == PingEnvelope) conn.send_text(R"({"type":"pong"})");
    }
  });
  Host host(relay.url(), timing);
  host.log.stall_on("joined", 3 * timing.dead_after);
  ready = true;
  ASSERT_TRUE(host.wait_event(SessionEvent::Kind::Status, "sent during the stall"));
  std::this_thread::sleep_for(2 * timing.dead_after);  // pinged and answered meanwhile
  EXPECT_EQ(host.log.count("heartbeat dead"), 0u);
  EXPECT_EQ(host.log.count("socket open"), 1u);
}

TEST(SessionRelay, ReconnectWaitsGrowAndAreCapped) {
  // Nothing listens on this port, so every connect attempt fails quickly and only the back-off
  // waits set the pace.
  const unsigned short port = unused_port();
  const double scale = 0.02;
  Host host("ws://127.0.0.1:" + std::to_string(port) + "/ws", scale);
  ASSERT_TRUE(host.log.wait_for("reconnect attempt 7"));
  // Resetting the sender is how the session is told to leave.
  host.sender.reset();
  EXPECT_TRUE(host.log.wait_for("session leave", 1, 2s));
  const auto lines = host.log.lines();
  std::vector<Clock::time_point> attempts;
  for (const auto& [when, line] : lines) {
    if (line.starts_with("reconnect attempt ")) {
      // Attempts must be numbered 1, 2, 3 and so on, with no number skipped or repeated.
      EXPECT_EQ(line, "reconnect attempt " + std::to_string(attempts.size() + 1));
      attempts.push_back(when);
    }
  }
  EXPECT_EQ(host.log.count("connect failed kind net"), attempts.size());
  const SessionTiming timing = SessionTiming{}.scaled(scale);
  // The expected wait doubles from first_backoff and is capped at max_backoff: w, 2w, 4w, and so
  // on up to the cap. The final check requires the cap to have been reached within the attempts
  // seen.
  Clock::duration wait = timing.first_backoff;
  for (std::size_t i = 1; i < attempts.size(); ++i) {
    // Each gap must be at least the back-off wait plus the pause before reconnecting.
    EXPECT_GE(attempts[i] - attempts[i - 1], wait + timing.reconnect_pause) << "before attempt " << i + 1;
    wait = std::min(wait * 2, timing.max_backoff);
  }
  EXPECT_EQ(wait, timing.max_backoff);
}

TEST(SessionRelay, LeaveDuringBackOffEndsTheSessionAtOnce) {
  const unsigned short port = unused_port();
  for (bool drop_sender : {false, true}) {
    // Both rounds use the same dead port: first the empty command that asks to leave, then
    // dropping the sender.
    Host host("ws://127.0.0.1:" + std::to_string(port) + "/ws", 1.0);  // first wait 0.5 s
    ASSERT_TRUE(host.log.wait_for("reconnect attempt 1"));
    const auto asked = Clock::now();
    if (drop_sender) {
      host.sender.reset();
    } else {
      EXPECT_TRUE(host.sender.send({}));
    }
    ASSERT_TRUE(host.log.wait_for("session leave", 1, 2s));
    // The last line logged is the leave, and it must come well before the 0.5 s back-off would
    // have ended.
    EXPECT_LT(host.log.lines().back().first - asked, 300ms);
    // Sleeps past the point where the back-off would have expired. A second Connecting status or
    // attempt would mean the wait had continued after the leave.
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(host.count_events(SessionEvent::Kind::Status, std::string(StatusConnecting)), 1u);
    EXPECT_EQ(host.log.count("reconnect attempt 2"), 0u);
  }
}

TEST(SessionRelay, LeaveWhileJoinedSendsACloseFrame) {
  std::atomic<bool> client_closed{false};
  FakeRelay relay([&](RelayConn& conn, int) {
    conn.send_text(joined_envelope());
    while (conn.read_text()) {
    }
    client_closed = conn.closed_by_client();
  });
  Host host(relay.url());
  ASSERT_TRUE(host.log.wait_for("joined"));
  EXPECT_TRUE(host.sender.send({}));
  ASSERT_TRUE(host.log.wait_for("session leave"));
  for (int i = 0; i < 200 && !client_closed; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(client_closed);
}

// make_test_certificate returns a directory, and cert.pem inside it is passed as the extra CA.
// Without it the TLS connection fails as "other" before any socket open is logged. With it the
// host joins, whether it connects by name or by IP address.
TEST(SessionRelay, TlsRelayIsTrustedOnlyThroughItsCertificate) {
  const std::string certs = testing::make_test_certificate();
  ASSERT_FALSE(certs.empty());
  FakeRelay relay([](RelayConn& conn, int) { hold(conn); }, certs);
  for (const char* host_name : {"localhost", "127.0.0.1"}) {
    const std::string url = "wss://" + std::string(host_name) + ":" + std::to_string(relay.port()) + "/ws";
    {
      // The inner scope ends the untrusted session before the trusted one starts.
      Host untrusted(url);
      ASSERT_TRUE(untrusted.log.wait_for("connect failed kind other")) << host_name;
      EXPECT_EQ(untrusted.log.count("socket open"), 0u);
    }
    Host trusted(url, 0.01, certs + "/cert.pem");
    EXPECT_TRUE(trusted.log.wait_for("joined")) << host_name;
  }
  std::filesystem::remove_all(certs);
}

// ---- hostile and broken relays ----

// Peak resident memory of this whole process while it lives, sampled in the
// background, against what it held when sampling began. AddressSanitizer
// keeps freed memory in quarantine, so there the figure means nothing.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool RssMeaningful = false;
#else
// When false, the two memory tests skip their RSS checks.
constexpr bool RssMeaningful = true;
#endif
// The baseline is taken at construction, and a background thread raises peak_ every 5 ms until
// destruction.
class PeakRss {
 public:
  // sampler_ is declared last, so the thread starts only after baseline_, peak_ and stop_ have
  // been initialised.
  PeakRss() : baseline_(now()), sampler_([this] {
    while (!stop_) {
      peak_ = std::max(peak_.load(), now());
      std::this_thread::sleep_for(5ms);
    }
  }) {}
  ~PeakRss() {
    stop_ = true;
    sampler_.join();
  }
  // Adds a final sample, subtracts the smaller of the baseline and the peak, and shifts right by
  // 20 to get whole MiB. A 100 MiB baseline and a 140 MiB peak give 40.
  std::size_t growth_mib() const { return (std::max(peak_.load(), now()) - std::min(baseline_, peak_.load())) >> 20; }

 private:
  // VmRSS is given in kB, hence the factor of 1024. The result is 0 when the file or the line is
  // missing. stoull skips the spaces after the colon.
  static std::size_t now() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
  }
  std::size_t baseline_;
  std::atomic<std::size_t> peak_{0};
  std::atomic<bool> stop_{false};
  std::thread sampler_;
};

// Drops the times, so whole log sequences can be compared directly.
std::vector<std::string> lines_of(LogRecorder& log) {
  std::vector<std::string> out;
  for (const auto& [when, line] : log.lines()) out.push_back(line);
  return out;
}

// time_point::max when the line never appeared.
Clock::time_point first_time(LogRecorder& log, const std::string& line) {
  for (const auto& [when, text] : log.lines()) {
    if (text == line) return when;
  }
  return Clock::time_point::max();
}

// None of these relays ever lets the host join. Each attempt must be given up with a single line
// before the reconnect, and the pattern must repeat on later attempts. The cases that wait must
// not give up before about the 400 ms dead-relay limit. That limit is measured from "session
// start" when the upgrade is never answered, and from "socket open" when it is.
TEST(SessionRelay, RelaysThatNeverLetTheHostJoinAreRetried) {
  SessionTiming timing = SessionTiming{}.scaled(0.01);
  timing.dead_after = 400ms;
  const std::string certs = testing::make_test_certificate();
  ASSERT_FALSE(certs.empty());
  struct Case {
    const char* name;
    bool tls;
    // nullopt lets the upgrade go through normally. After that the callback only reads and never
    // sends "joined".
    std::optional<std::string> answer;  // instead of the upgrade; empty: say nothing
    const char* line;                   // why each attempt was given up
    bool waits;                         // given up only at the dead-relay limit
  };
  const Case cases[] = {
      {"tcp accepted, nothing said", false, std::string(), "connect failed kind other", true},
      {"tls never begun", true, std::string(), "connect failed kind other", true},
      {"redirect instead of the upgrade", false,
       std::string("HTTP/1.1 302 Found\r\nLocation: ws://127.0.0.1:1/ws\r\nContent-Length: 0\r\n\r\n"),
       "connect failed kind other", false},
      {"upgraded, never joined", false, std::nullopt, "heartbeat dead", true},
  };
  // One case at a time; a failed ASSERT ends only its own case.
  const auto run = [&](const Case& c) {
    FakeRelayOptions options;
    if (c.tls) options.cert_dir = certs;
    // Captures c by reference, which stays valid because the relay is destroyed within the same
    // run call.
    options.answer_upgrade = [&](int) { return c.answer; };
    options.limit = 20s;
    FakeRelay relay(
        [](RelayConn& conn, int) {
          while (conn.read_text()) {
          }
        },
        options);
    Host host(relay.url(), timing, c.tls ? certs + "/cert.pem" : std::string());
    ASSERT_TRUE(host.log.wait_for("reconnect attempt 2"));
    host.sender.reset();
    ASSERT_TRUE(host.log.wait_for("session leave"));
    const auto lines = lines_of(host.log);
    const auto attempt = std::find(lines.begin(), lines.end(), "reconnect attempt 1");
    // Exactly one give-up line must come before "reconnect attempt 1", so every attempt is given
    // up once.
    EXPECT_EQ(std::count(lines.begin(), attempt, std::string(c.line)), 1);
    EXPECT_GE(host.log.count(c.line), 2u);
    EXPECT_GE(relay.connections(), 2);
    EXPECT_EQ(host.log.count("joined"), 0u);
    if (c.waits) {
      const auto from = first_time(host.log, c.answer ? "session start" : "socket open");
      EXPECT_GE(first_time(host.log, c.line) - from, timing.dead_after - 20ms);
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run(c);
  }
  std::filesystem::remove_all(certs);
}

// A "presence" naming `count` connections never seen before: each costs the
// host one pairing message, sent to an id as long as it takes.
std::string presence_churn(int round, int count = static_cast<int>(MaxPeers)) {
  boost::json::array peers;
  for (int i = 0; i < count; ++i) {
    std::string cid = "r" + std::to_string(round) + "m" + std::to_string(i) + "-";
    cid.resize(MaxIdBytes, 'c');
    peers.push_back(boost::json::object{{"cid", cid}, {"did", "device-" + std::to_string(i)}, {"label", "L"},
                                        {"state", "here"}});
  }
  return boost::json::serialize(boost::json::object{{"type", "presence"}, {"peers", peers}});
}

// The relay's receive buffer is only 4096 bytes, so the host's pairing replies pile up in its
// kernel send buffer. In the flooding case the host must give up on a write timeout, because the
// relay keeps talking and the heartbeat stays alive. In the silent case the heartbeat trips first.
// Either way the session reconnects, and memory grows by less than 64 MiB.
TEST(SessionRelay, RelayThatStopsReadingIsLeftWithBoundedMemory) {
  struct Case {
    const char* name;
    bool keeps_sending;  // else it falls silent once the host has much to send
    Clock::duration dead_after;
    Clock::duration write_timeout;
    const char* line;
  };
  const Case cases[] = {
      {"keeps sending", true, 5s, 1s, "ws err kind other"},
      {"falls silent", false, 600ms, 30s, "heartbeat dead"},
  };
  const auto run = [](const Case& c) {
    SessionTiming timing = SessionTiming{}.scaled(0.01);
    timing.ping_every = 200ms;
    timing.dead_after = c.dead_after;
    timing.write_timeout = c.write_timeout;
    std::atomic<std::size_t> flooded{0};
    std::atomic<bool> done{false};
    FakeRelayOptions options;
    options.receive_buffer = 4096;
    options.limit = 90s;
    FakeRelay relay(
        [&](RelayConn& conn, int index) {
          // Later connections just hold, so the second "joined" shows that the host reconnected.
          if (index > 0) return hold(conn);
          conn.send_text(joined_envelope());
          // Far more than any socket holds, so the host's writes stall.
          constexpr int Rounds = 600;
          // Each junk frame carries 256 << 10 = 262,144 'x' characters.
          const std::string junk = R"({"type":"pad","x":")" + std::string(256 << 10, 'x') + "\"}";
          // With keeps_sending the loop runs past Rounds until a send fails or 512 MiB has been
          // flooded. Otherwise it stops after 600 presence rounds.
          for (int round = 0; round < Rounds || c.keeps_sending; ++round) {
            if (!conn.send_text(presence_churn(round))) return;
            if (c.keeps_sending) {
              if (flooded >= (512u << 20) || !conn.send_text(junk)) return;
              flooded += junk.size();
            }
          }
          // Keeps the first connection open after the loop, for up to 65 s, until the test sets
          // done. This way the host, not the relay, ends the connection.
          for (auto until = Clock::now() + 65s; !done && Clock::now() < until;) std::this_thread::sleep_for(10ms);
        },
        options);
    PeakRss rss;
    Host host(relay.url(), timing);
    // The host's writes stall only once its kernel send buffer (several MiB
    // on loopback) is full of pairing replies, which takes a few seconds
    // here and several times that on a loaded machine.
    const bool ended = host.log.wait_for("reconnect attempt 1", 1, 60s);
    done = true;
    ASSERT_TRUE(ended) << "flooded " << (flooded >> 20) << " MiB";
    EXPECT_TRUE(host.log.wait_for("joined", 2));
    const auto lines = lines_of(host.log);
    const auto attempt = std::find(lines.begin(), lines.end(), "reconnect attempt 1");
    ASSERT_NE(attempt, lines.begin());
    // The line just before the reconnect names why the connection was given up.
    EXPECT_EQ(*(attempt - 1), c.line);
    // The inbox and outbox bounds, two huge frames in flight, and the relay's
    // own buffers; an unbounded inbox holds everything flooded.
    if (RssMeaningful) {
      EXPECT_LT(rss.growth_mib(), 64u) << "flooded " << (flooded >> 20) << " MiB";
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run(c);
  }
}

// One huge peer list and a burst of unknown senders must each cost the host bounded work. The host
// sends at most MaxPeers pairing messages for the list and opens at most MaxPeers channels for the
// senders, so both marker statuses arrive within their limits.
TEST(SessionRelay, OneRelayMessageCostsBoundedWork) {
  SessionTiming timing = SessionTiming{}.scaled(0.05);
  std::atomic<int> pakes_for_list{-1};
  std::string valid_msg;
  {
    SessionTables scratch;
    // A scratch table gives a real first pairing message, so every "pake" sent later is well
    // formed.
    valid_msg = *start_exchange(scratch, "x", "did", std::nullopt, "ABCD2345", core::derive_room_id("ABCD2345"));
  }
  std::string huge_list;
  {
    boost::json::array peers;
    for (int i = 0; i < 200'000; ++i) {
      peers.push_back(boost::json::object{{"cid", "c" + std::to_string(i)}, {"did", "d" + std::to_string(i)},
                                          {"label", "L"}, {"state", "here"}});
    }
    huge_list = boost::json::serialize(boost::json::object{{"type", "joined"}, {"cid", "h1"}, {"peers", peers}});
  }
  FakeRelay relay([&](RelayConn& conn, int index) {
    if (index == 0) {
      conn.send_text(huge_list);
      conn.send_text(R"({"type":"error","message":"after the list"})");
      // Pairing messages come before the first heartbeat, which is queued later.
      int pakes = 0;
      while (auto text = conn.read_text()) {
        if (*text == PingEnvelope) break;
        if (text->find(R"("type":"pake")") != std::string::npos) ++pakes;
      }
      pakes_for_list = pakes;
      // Close code 1000 makes the host reconnect, which leads to the second scenario.
      conn.send_close(1000);
      return;
    }
    if (index == 1) {
      conn.send_text(joined_envelope());
      // Each sender unknown, each message a well-formed pairing message.
      for (int i = 0; i < 60'000; ++i) {
        // Each message comes from a different unknown sender, and all carry the same valid pairing
        // message.
        conn.send_text(boost::json::serialize(boost::json::object{
            {"type", "pake"}, {"from", "p" + std::to_string(i)}, {"did", "pd" + std::to_string(i)}, {"msg", valid_msg}}));
      }
      conn.send_text(R"({"type":"error","message":"after the senders"})");
    }
    hold(conn);
  });
  Host host(relay.url(), timing);
  // Handling the whole list took 27 s of CPU before it was bounded; the
  // limit leaves a loaded machine room and still tells the two apart.
  ASSERT_TRUE(host.wait_event(SessionEvent::Kind::Status, "after the list", 15s));
  ASSERT_TRUE(host.wait_event(SessionEvent::Kind::Status, "after the senders", 20s));
  EXPECT_EQ(pakes_for_list.load(), static_cast<int>(MaxPeers));
  host.drain();
  std::size_t most_channels = 0;
  for (const auto& event : host.events) {
    if (event.kind == SessionEvent::Kind::Status && event.text.starts_with("linked \u00B7 ")) {
      // Parses the number after the prefix: "linked · 3" gives 3. Taking the prefix's length from
      // a std::string counts the middle dot as its two UTF-8 bytes.
      most_channels = std::max<std::size_t>(most_channels, std::stoul(event.text.substr(std::string("linked \u00B7 ").size())));
    }
  }
  EXPECT_EQ(most_channels, MaxPeers);
  EXPECT_EQ(host.log.count("channel up"), MaxPeers);
  EXPECT_EQ(host.log.count("heartbeat dead"), 0u);
  EXPECT_EQ(host.log.count("socket open"), 2u);
}

TEST(SessionRelay, GarbageAndHugeFramesLeaveTheHostStandingAndBounded) {
  // Exactly the largest message taken, as valid JSON of no known type.
  std::string largest = R"({"type":"pad","x":")";
  // The prefix is 19 characters, the filler is MaxFrameBytes − 21 characters and the closing "\"}"
  // is 2, so the frame is exactly MaxFrameBytes long.
  largest += std::string(MaxFrameBytes - largest.size() - 2, 'x') + "\"}";
  std::string long_error = "\u00E9";  // two bytes, so cuts can fall inside a character
  while (long_error.size() < (8u << 20)) long_error += long_error;
  const std::vector<std::pair<bool, std::string>> frames = {
      {false, std::string("\x00\xFF\xFE binary", 10)},
      {true, R"({"type":"presence","peers":[{"cid":")" + std::string(4 << 20, 'c') +
                 R"(","did":"x","label":"L","state":"here"}]})"},
      {true, R"({"type":"presence","peers":[{"cid":"d1","did":)" + std::string("[") + "1,2]" + R"(,"state":"here"}]})"},
      {true, R"({"type":{"nested":["joined"]}})"},
      {true, R"({"type":"pake","from":")" + std::string(1 << 20, 'f') + R"(","did":"x","msg":"AAAA"})"},
      {true, boost::json::serialize(boost::json::object{{"type", "error"}, {"message", long_error}})},
      {true, largest},
      {false, largest},
      {true, R"({"type":"error","message":"still here"})"},
  };
  PeakRss rss;
  FakeRelay relay([&](RelayConn& conn, int index) {
    if (index > 0) return hold(conn);
    conn.send_text(joined_envelope());
    // The flag chooses between a text frame and a binary one.
    for (const auto& [text, frame] : frames) text ? conn.send_text(frame) : conn.send_binary(frame);
    // One byte beyond what the host takes ends the connection.
    conn.send_text(largest + " ");
    while (conn.read_text()) {
    }
  });
  SessionTiming timing = SessionTiming{}.scaled(0.05);
  // Reading 16 MiB frames can outlast a scaled-down heartbeat on a loaded
  // machine; the liveness check is not what this test is about.
  timing.dead_after = DeadAfter;
  Host host(relay.url(), timing);
  ASSERT_TRUE(host.wait_event(SessionEvent::Kind::Status, "still here"));
  ASSERT_TRUE(host.log.wait_for("joined", 2));
  const auto lines = lines_of(host.log);
  // The exact sequence shows that no bad frame logged anything. Only the frame one byte too long
  // ends the first connection, as "ws err kind other".
  EXPECT_EQ(lines, (std::vector<std::string>{"session start", "socket open", "joined", "ws err kind other",
                                             "reconnect attempt 1", "socket open", "joined"}));
  host.drain();
  std::size_t clipped = 0;
  for (const auto& event : host.events) {
    EXPECT_NE(event.kind, SessionEvent::Kind::TextReceived);
    // Only the long error's status starts with "é". It must be cut to at most MaxStatusBytes, end
    // on a whole "é" and then the ellipsis.
    if (event.kind == SessionEvent::Kind::Status && event.text.starts_with("\u00E9")) {
      ++clipped;
      EXPECT_LE(event.text.size(), MaxStatusBytes);
      EXPECT_TRUE(event.text.ends_with("\u00E9\u2026")) << event.text.substr(event.text.size() - 8);
    }
  }
  EXPECT_EQ(clipped, 1u);
  // Four copies of the largest message at most: the relay's, the socket
  // buffer's, the host's and its parse.
  if (RssMeaningful) {
    EXPECT_LT(rss.growth_mib(), 160u);
  }
}

// ---- the real relay and nimbra-send ----

// Reaps `pid` within `limit`; false while it still runs.
bool reap(pid_t pid, int& status, Clock::duration limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done != 0) return done == pid;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
}

// stdout and stderr go to pipes whose read ends the parent keeps, and stdin is /dev/null. If pipe
// creation fails, pid stays -1 and every later call does nothing.
struct Child {
  pid_t pid = -1;
  int out = -1;  // stdout
  int err = -1;  // stderr

  Child(std::vector<std::string> args) {
    int out_pipe[2], err_pipe[2];
    if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv;
    // argv points into the strings in args, which stay alive through the posix_spawn call.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // posix_spawn does not search PATH, so args[0] must be a path to the binary.
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // The parent's copies of the write ends are already closed, so reads see end of file once the
    // child exits.
    out = out_pipe[0];
    err = err_pipe[0];
  }
  ~Child() {
    kill_now();
    ::close(out);
    ::close(err);
  }
  // Sets pid to -1 afterwards, so later calls from the destructor or from wait do nothing.
  void kill_now() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int status = 0;
    if (!reap(pid, status, 5s)) ADD_FAILURE() << "child " << pid << " outlived SIGKILL by 5 s";
    pid = -1;
  }
  // Gives up with what it has after `limit`, so a silent child cannot hang a test.
  static std::string read_line(int fd, std::chrono::milliseconds limit = 10s) {
    const auto until = Clock::now() + limit;
    std::string line;
    for (char c;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      pollfd ready{fd, POLLIN, 0};
      if (left <= 0 || ::poll(&ready, 1, static_cast<int>(left)) != 1) return line;
      if (::read(fd, &c, 1) != 1 || c == '\n') return line;
      line += c;
    }
  }
  // Everything up to end of file, or what came within `limit`.
  static std::string read_all(int fd, std::chrono::milliseconds limit = 10s) {
    const auto until = Clock::now() + limit;
    std::string text;
    char buffer[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      pollfd ready{fd, POLLIN, 0};
      if (left <= 0 || ::poll(&ready, 1, static_cast<int>(left)) != 1) return text;
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) return text;
      text.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // The exit status, or -1 (and a failure) when the child is still running
  // after `limit` and had to be killed.
  int wait(Clock::duration limit = 30s) {
    if (pid <= 0) return -1;
    int status = 0;
    if (!reap(pid, status, limit)) {
      ADD_FAILURE() << "child " << pid << " still running after its time; killed";
      kill_now();
      return -1;
    }
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

// The relay is started on a listen address, port 0 by default, and reports the address it bound in
// its first stderr line. url stays empty when that line lacks "listening on ".
struct RealRelay {
  Child process;
  std::string url;
  explicit RealRelay(const std::string& listen = "127.0.0.1:0") : process({NIMBRA_RELAY_BIN, "--listen", listen}) {
    const std::string first = Child::read_line(process.err);
    const auto at = first.find("listening on ");
    if (at != std::string::npos) url = "ws://" + first.substr(at + 13) + "/ws";
  }
};

// The default code is the host's default in lower case and without the dash. Pairing with the host
// relies on both leading to the same room.
std::vector<std::string> send_args(const std::string& url, std::vector<std::string> texts, const char* code = "abcd2345") {
  std::vector<std::string> args = {NIMBRA_SEND_BIN, "--code", code, "--relay", url, "--timeout", "10"};
  args.insert(args.end(), texts.begin(), texts.end());
  return args;
}

// In the device-first order the send tool starts 300 ms before the host. The first text is "hello
// é", which is 7 characters but 8 bytes, and the host logs "chars 7", so it counts characters. The
// JSON text arrives exactly as it was sent.
TEST(EndToEnd, NimbraSendPairsWithTheHostInEitherOrder) {
  RealRelay relay;
  ASSERT_FALSE(relay.url.empty());
  for (bool host_first : {true, false}) {
    SCOPED_TRACE(host_first ? "host first" : "device first");
    std::unique_ptr<Host> host;
    std::unique_ptr<Child> send;
    if (host_first) {
      host = std::make_unique<Host>(relay.url, 1.0);
      ASSERT_TRUE(host->log.wait_for("joined"));
      send = std::make_unique<Child>(send_args(relay.url, {"hello \u00E9", "{\"not\":\"wrapped\"}"}));
    } else {
      send = std::make_unique<Child>(send_args(relay.url, {"hello \u00E9", "{\"not\":\"wrapped\"}"}));
      std::this_thread::sleep_for(300ms);
      host = std::make_unique<Host>(relay.url, 1.0);
    }
    const auto first = host->wait_event(SessionEvent::Kind::TextReceived);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->text, "hello \u00E9");
    // A "presence" may name the device before its "pake" arrives; otherwise
    // it is known only as "device".
    if (host_first) {
      EXPECT_TRUE(first->label == "nimbra-send" || first->label == "device") << first->label;
    } else {
      EXPECT_EQ(first->label, "nimbra-send");
    }
    const auto second = host->wait_event(SessionEvent::Kind::TextReceived, "{\"not\":\"wrapped\"}");
    EXPECT_TRUE(second);
    EXPECT_EQ(send->wait(), 0) << Child::read_all(send->err);
    EXPECT_EQ(host->log.count("channel up"), 1u);
    EXPECT_EQ(host->log.count("text open ok chars 7"), 1u);
    EXPECT_EQ(host->log.count("text failed to open"), 0u);
  }
}

TEST(EndToEnd, NimbraSendListensForTextsSentToIt) {
  RealRelay relay;
  ASSERT_FALSE(relay.url.empty());
  // The listener writes each text it receives to stdout, one per line, in the order received. Its
  // code LIST-2345 and the sender's list2345 must pair with each other.
  Child listener({NIMBRA_SEND_BIN, "--code", "LIST-2345", "--relay", relay.url, "--timeout", "10", "--listen"});
  std::this_thread::sleep_for(300ms);
  Child sender({NIMBRA_SEND_BIN, "--code", "list2345", "--relay", relay.url, "--timeout", "10", "first line",
                "second \u2014 line"});
  EXPECT_EQ(sender.wait(), 0);
  EXPECT_EQ(Child::read_line(listener.out), "first line");
  EXPECT_EQ(Child::read_line(listener.out), "second \u2014 line");
}

TEST(EndToEnd, NimbraSendGivesUpWithoutAPeer) {
  RealRelay relay;
  ASSERT_FALSE(relay.url.empty());
  // With no peer in the room, a 0.3 s timeout must end the tool with exit status 2 and "no device
  // paired" on stderr.
  Child send({NIMBRA_SEND_BIN, "--code", "WXYZ-2345", "--relay", relay.url, "--timeout", "0.3", "x"});
  EXPECT_EQ(send.wait(), 2);
  EXPECT_NE(Child::read_all(send.err).find("no device paired"), std::string::npos);
}

TEST(EndToEnd, FreshCodesUseTheUnambiguousAlphabet) {
  std::set<std::string> codes;
  for (int i = 0; i < 20; ++i) {
    // The code subcommand prints a fresh code. The expected alphabet has the digits 2 to 9 and the
    // letters without I, L and O.
    Child code({NIMBRA_SEND_BIN, "code"});
    const std::string line = Child::read_line(code.out);
    EXPECT_EQ(code.wait(), 0);
    EXPECT_TRUE(std::regex_match(line, std::regex("[2-9A-HJKMNP-Z]{4}-[2-9A-HJKMNP-Z]{4}"))) << line;
    codes.insert(line);
  }
  // 20 draws with more than 15 distinct codes allows a few repeats.
  EXPECT_GT(codes.size(), 15u);
}

TEST(EndToEnd, HostRejoinsARestartedRelayAndEachTextArrivesOnce) {
  auto relay = std::make_unique<RealRelay>();
  ASSERT_FALSE(relay->url.empty());
  const std::string url = relay->url;
  const std::string listen = url.substr(5, url.size() - 8);  // between "ws://" and "/ws"
  Host host(url, SessionTiming{}.scaled(0.05));
  ASSERT_TRUE(host.log.wait_for("joined"));
  {
    Child send(send_args(url, {"before the kill"}));
    ASSERT_TRUE(host.wait_event(SessionEvent::Kind::TextReceived, "before the kill"));
    EXPECT_EQ(send.wait(), 0) << Child::read_all(send.err);
  }
  ASSERT_TRUE(host.log.wait_for("channel up"));

  // Killing the relay drops the host's connection, and the new relay listens on the same address,
  // so the host's reconnects find it.
  relay->process.kill_now();
  ASSERT_TRUE(host.log.wait_for("reconnect attempt 1"));
  relay = std::make_unique<RealRelay>(listen);
  ASSERT_EQ(relay->url, url);
  ASSERT_TRUE(host.log.wait_for("joined", 2));
  {
    Child send(send_args(url, {"after the restart"}));
    ASSERT_TRUE(host.wait_event(SessionEvent::Kind::TextReceived, "after the restart"));
    EXPECT_EQ(send.wait(), 0) << Child::read_all(send.err);
  }
  std::this_thread::sleep_for(300ms);  // room for a duplicate to show up
  EXPECT_EQ(host.count_events(SessionEvent::Kind::TextReceived, "before the kill"), 1u);
  EXPECT_EQ(host.count_events(SessionEvent::Kind::TextReceived, "after the restart"), 1u);
  // "before the kill" is 15 characters and "after the restart" is 17, so each text was opened
  // exactly once.
  EXPECT_EQ(host.log.count("text open ok chars 15"), 1u);
  EXPECT_EQ(host.log.count("text open ok chars 17"), 1u);
  // The second send pairs again, so two channels come up in all.
  EXPECT_EQ(host.log.count("channel up"), 2u);
  EXPECT_EQ(host.log.count("text failed to open"), 0u);
}

}  // namespace
}  // namespace nimbra::session
