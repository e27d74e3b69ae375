// Runs the real relay binary and talks to it over loopback sockets.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "raw_socket.h"
#include "relay_process.h"
#include "envelope_reads.h"
#include "ws_client.h"

namespace nimbra::relay::testing {
namespace {

namespace json = boost::json;

const std::string RoomA(43, 'A');
const std::string RoomB = std::string(42, 'B') + "_";

std::string join_target(const std::string& room, const std::string& did, const std::string& label = "L") {
  return "/ws?room=" + room + "&did=" + did + "&label=" + label;
}

struct HttpAnswer {
  unsigned status = 0;
  std::string body;
  std::string content_type;
  std::string csp;
};

HttpAnswer http_get(std::uint16_t port, const std::string& target) {
  net::io_context io;
  beast::tcp_stream stream(io);
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "localhost");
  http::response<http::string_body> res;
  beast::flat_buffer buf;
  HttpAnswer out;
  stream.expires_after(5s);  // the stream closes itself when this passes
  stream.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), [&](beast::error_code ec) {
    if (ec) return;
    http::async_write(stream, req, [&](beast::error_code ec, std::size_t) {
      if (ec) return;
      http::async_read(stream, buf, res, [&](beast::error_code ec, std::size_t) {
        if (ec) return;
        out.status = res.result_int();
        out.body = res.body();
        out.content_type = std::string(res[http::field::content_type]);
        out.csp = std::string(res["Content-Security-Policy"]);
      });
    });
  });
  // The stream's own expiry ends the exchange; should a handler still be
  // pending past it, close the socket and give up.
  io.run_for(6s);
  if (!io.stopped()) {
    stream.close();
    io.run_for(1s);
  }
  return out;
}

std::unique_ptr<PlainClient> join(RelayProcess& relay, const std::string& room, const std::string& did,
                                  const std::string& label = "L") {
  auto c = std::make_unique<PlainClient>();
  unsigned status = c->open(relay.port(), join_target(room, did, label));
  EXPECT_EQ(status, 101u) << "join of " << did;
  return c;
}

TEST(RelayIntegration, JoinPresenceAndForwarding) {
  RelayProcess relay({});
  auto a = join(relay, RoomA, "devA", "Desk%20%E2%80%94%20PC");
  auto ja = read_json(*a);
  ASSERT_EQ(str(ja.at("type")), "joined");
  std::string cid_a = str(ja.at("cid"));
  EXPECT_EQ(cid_a.size(), 22u);
  EXPECT_EQ(ja.at("peers"), json::parse(R"([{"cid":")" + cid_a +
                                        R"(","did":"devA","label":"Desk \u2014 PC","state":"here"}])"));

  auto b = join(relay, RoomA, "devB", "Phone");
  auto jb = read_json(*b);
  std::string cid_b = str(jb.at("cid"));
  EXPECT_NE(cid_a, cid_b);
  EXPECT_EQ(peer_cids(jb), (std::vector<std::string>{cid_a, cid_b}));
  auto pa = read_json(*a);
  EXPECT_EQ(str(pa.at("type")), "presence");
  EXPECT_EQ(pa.at("peers"), jb.at("peers"));

  // A member of another room never hears about, nor from, room A.
  auto c = join(relay, RoomB, "devC");
  auto jc = read_json(*c);
  EXPECT_EQ(peer_cids(jc).size(), 1u);

  a->send(R"({"msg":"PAKEMSG","to":")" + cid_b + R"(","type":"pake"})");
  auto pake = read_json(*b);
  EXPECT_EQ(pake, json::parse(R"({"msg":"PAKEMSG","type":"pake","from":")" + cid_a + R"(","did":"devA"})"));

  b->send(R"({"type":"text","to":")" + cid_a + R"(","n":3,"blob":"SEALEDBLOB","mid":"m"})");
  auto text = read_json(*a);
  EXPECT_EQ(text, json::parse(R"({"type":"text","n":3,"blob":"SEALEDBLOB","mid":"m","from":")" + cid_b + R"("})"));

  // Relay envelopes cannot be forged towards a peer; the text that follows
  // must be the next thing B sees.
  a->send(R"({"type":"presence","to":")" + cid_b + R"(","peers":[]})");
  a->send(R"({"type":"error","to":")" + cid_b + R"(","code":"expired"})");
  a->send(R"({"type":"text","to":")" + str(jc.at("cid")) + R"(","blob":"x"})");
  a->send(R"({"type":"text","to":")" + cid_b + R"(","blob":"after"})");
  EXPECT_EQ(str(read_json(*b).at("blob")), "after");

  b->close();
  auto gone = read_json(*a);
  EXPECT_EQ(str(gone.at("type")), "presence");
  EXPECT_EQ(peer_cids(gone), (std::vector<std::string>{cid_a}));

  a->send(R"({"type":"ping"})");
  EXPECT_EQ(a->read().text, R"({"type":"pong"})");
  // C, in another room, got nothing at all: its next message is its pong.
  c->send(R"({"type":"ping"})");
  EXPECT_EQ(c->read().text, R"({"type":"pong"})");

  auto log = relay.log_with("leave cid=" + cid_b);
  EXPECT_NE(log.find("join cid=" + cid_a + " room=AAAAAAAA addr=127.0.0.1\n"), std::string::npos) << log;
  EXPECT_NE(log.find("leave cid=" + cid_b + " room=AAAAAAAA code=1000\n"), std::string::npos) << log;
  for (const char* secret : {"PAKEMSG", "SEALEDBLOB", "Desk", RoomA.c_str()})
    EXPECT_EQ(log.find(secret), std::string::npos) << "log shows " << secret;
}

// The relay reads each message in growing pieces and drops its buffer
// between messages; sizes around the first piece and far beyond it, sent
// back to back so several may arrive in one segment, must come out whole
// and in order.
TEST(RelayIntegration, ForwardsMessagesOfAnySizeWholeAndInOrder) {
  RelayProcess relay({});
  auto a = join(relay, RoomA, "devA");
  read_json(*a);
  auto b = join(relay, RoomA, "devB");
  std::string cid_b = str(read_json(*b).at("cid"));
  read_json(*a);  // presence
  const std::vector<std::size_t> sizes = {1, 200, 255, 256, 257, 511, 513, 5000, 70000, 300000, 3};
  for (std::size_t i = 0; i < sizes.size(); ++i)
    a->send(R"({"type":"text","to":")" + cid_b + R"(","blob":")" + std::string(sizes[i], static_cast<char>('a' + i)) +
            R"("})");
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    auto got = read_json(*b);
    EXPECT_EQ(str(got.at("blob")), std::string(sizes[i], static_cast<char>('a' + i))) << "message " << i;
  }
}

TEST(RelayIntegration, JunkIsIgnoredAndConnectionStays) {
  RelayProcess relay({});
  auto a = join(relay, RoomA, "devA");
  read_json(*a);
  a->send("not json");
  a->send("{\"type\":\"bogus\",\"to\":\"x\"}");
  a->send("[1,2,3]");
  a->send_binary(std::string("\x00\x01\x02", 3));
  a->send(R"({"type":"ping"})");
  Received r = a->read();
  EXPECT_EQ(r.kind, Received::Text);
  EXPECT_EQ(r.text, R"({"type":"pong"})");
}

TEST(RelayIntegration, MembershipEndsWithTheirCloseCodes) {
  RelayProcess relay({"--expire-hold", "1m"});
  // Take-over by the same device.
  auto old_a = join(relay, RoomA, "devA");
  read_json(*old_a);
  auto new_a = join(relay, RoomA, "devA");
  auto joined = read_json(*new_a);
  EXPECT_EQ(peer_cids(joined).size(), 1u);
  EXPECT_EQ(old_a->read_until_closed(), std::optional<std::uint16_t>(4001));

  // Removal by another member.
  auto b = join(relay, RoomA, "devB");
  std::string cid_b = str(read_json(*b).at("cid"));
  read_json(*new_a);  // presence with B
  new_a->send(R"({"type":"remove","cid":")" + cid_b + R"("})");
  EXPECT_EQ(b->read_until_closed(), std::optional<std::uint16_t>(4002));
  auto after_remove = read_json(*new_a);
  EXPECT_EQ(str(after_remove.at("type")), "presence");
  EXPECT_EQ(peer_cids(after_remove).size(), 1u);

  // Expiry of the whole room, then joins are refused with 410.
  auto c = join(relay, RoomA, "devC");
  read_json(*c);
  read_json(*new_a);
  c->send(R"({"type":"expire"})");
  EXPECT_EQ(new_a->read_until_closed(), std::optional<std::uint16_t>(4003));
  EXPECT_EQ(c->read_until_closed(), std::optional<std::uint16_t>(4003));
  PlainClient late;
  EXPECT_EQ(late.open(relay.port(), join_target(RoomA, "devD")), 410u);
  // Other rooms are untouched.
  auto other = join(relay, RoomB, "devD");
  EXPECT_EQ(str(read_json(*other).at("type")), "joined");

  auto log = relay.log_with("status=410");
  for (const char* line : {" code=4001 reason=tookover\n", " code=4002 reason=removed\n",
                           " code=4003 reason=expired\n", "status=410 reason=room expired\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

TEST(RelayIntegration, RefusedJoinsGetHttpStatus) {
  RelayProcess relay({"--max-room-members", "2", "--join-rate-per-addr", "1000"});
  auto a = join(relay, RoomA, "devA");
  auto b = join(relay, RoomA, "devB");
  struct Case {
    const char* name;
    std::string target;
    unsigned status;
  };
  const Case cases[] = {
      {"room_full", join_target(RoomA, "devC"), 409},
      {"no_room", "/ws?did=devA", 400},
      {"no_did", "/ws?room=" + RoomA, 400},
      {"room_42_chars", join_target(RoomA.substr(1), "devA"), 400},
      {"room_bad_char", join_target(RoomA.substr(1) + "*", "devA"), 400},
      {"did_too_long", join_target(RoomB, std::string(65, 'd')), 400},
      {"label_too_long", join_target(RoomB, "d", std::string(129, 'x')), 400},
      {"label_not_utf8", join_target(RoomB, "d", "%FF"), 400},
      {"other_path", "/chat?room=" + RoomB + "&did=d", 404},
  };
  for (const auto& c : cases) {
    PlainClient client;
    EXPECT_EQ(client.open(relay.port(), c.target), c.status) << c.name;
  }
  EXPECT_EQ(http_get(relay.port(), "/nothing").status, 404u);
  // The full room stays usable for its members.
  a->send(R"({"type":"ping"})");
  read_json(*a);  // joined
  read_json(*a);  // presence with B
  EXPECT_EQ(a->read().text, R"({"type":"pong"})");
}

TEST(RelayIntegration, HealthAndMetrics) {
  RelayProcess relay({});
  auto h = http_get(relay.port(), "/healthz");
  EXPECT_EQ(h.status, 200u);
  EXPECT_EQ(h.body, "ok");

  auto a = join(relay, RoomA, "devA");
  std::string cid_a = str(read_json(*a).at("cid"));
  auto b = join(relay, RoomA, "devB");
  read_json(*b);
  read_json(*a);
  std::string env = R"({"type":"text","to":")" + cid_a + R"(","blob":"abc"})";
  b->send(env);
  auto got = a->read();
  ASSERT_EQ(got.kind, Received::Text);

  auto m = http_get(relay.port(), "/metrics");
  EXPECT_EQ(m.status, 200u);
  for (std::string line : {std::string("nimbra_relay_connections 2\n"), std::string("nimbra_relay_rooms 1\n"),
                           std::string("nimbra_relay_envelopes_forwarded_total 1\n"),
                           "nimbra_relay_bytes_forwarded_total " + std::to_string(got.text.size()) + "\n"})
    EXPECT_NE(m.body.find(line), std::string::npos) << line << m.body;
}

TEST(RelayIntegration, ServesThePageBesideTheWebSocket) {
  RelayProcess relay({});
  const std::string policy =
      "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
      "manifest-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
  struct Case {
    const char* target;
    unsigned status;
    const char* content_type;
  };
  const Case cases[] = {
      {"/", 200, "text/html; charset=utf-8"},
      {"/?relay=wss://elsewhere/ws", 200, "text/html; charset=utf-8"},
      {"/share?title=t&text=hello", 200, "text/html; charset=utf-8"},
      {"/app.js", 200, "text/javascript; charset=utf-8"},
      {"/style.css", 200, "text/css; charset=utf-8"},
      {"/manifest.webmanifest", 200, "application/manifest+json"},
      {"/icon-192.png", 200, "image/png"},
      {"/nope.js", 404, "text/plain; charset=utf-8"},
      {"/../CMakeCache.txt", 404, "text/plain; charset=utf-8"},
      {"/%2e%2e/CMakeCache.txt", 404, "text/plain; charset=utf-8"},
      {"/app.js/", 404, "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    const auto a = http_get(relay.port(), c.target);
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_EQ(a.content_type, c.content_type) << c.target;
    EXPECT_EQ(a.csp, c.status == 200 ? policy : "") << c.target;
  }
  EXPECT_NE(http_get(relay.port(), "/").body.find("<script type=\"module\" src=\"/app.js\">"), std::string::npos);
  EXPECT_EQ(http_get(relay.port(), "/healthz").body, "ok");
  auto member = join(relay, RoomA, "devA");
  EXPECT_EQ(str(read_json(*member).at("type")), "joined");
}

TEST(RelayIntegration, ThePageOffOrFromAFolder) {
  {
    RelayProcess relay({"--web", "off"});
    for (const char* target : {"/", "/app.js", "/share"}) EXPECT_EQ(http_get(relay.port(), target).status, 404u) << target;
    auto member = join(relay, RoomA, "devA");
    EXPECT_EQ(str(read_json(*member).at("type")), "joined");
  }
  const std::filesystem::path base =
      std::filesystem::temp_directory_path() / ("nimbra-page-" + std::to_string(::getpid()));
  std::filesystem::create_directories(base / "page");
  std::ofstream(base / "page" / "index.html") << "<p>hosted here</p>";
  std::ofstream(base / "secret.txt") << "SECRET";
  {
    RelayProcess relay({"--web", (base / "page").string()});
    const auto index = http_get(relay.port(), "/");
    EXPECT_EQ(index.status, 200u);
    EXPECT_EQ(index.body, "<p>hosted here</p>");
    EXPECT_FALSE(index.csp.empty());
    EXPECT_EQ(http_get(relay.port(), "/app.js").status, 404u) << "the built-in page is not mixed in";
    // Raw request lines, so no client tidies the path on the way.
    for (const char* target : {"/../secret.txt", "/%2e%2e/secret.txt", "/..%2fsecret.txt", "//secret.txt"}) {
      RawSocket s(relay.port());
      ASSERT_TRUE(s.connected());
      ASSERT_TRUE(s.send(std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
      const auto reply = s.read_until_end(5000ms);
      EXPECT_EQ(RawSocket::status_of(reply.data), 404u) << target;
      EXPECT_EQ(reply.data.find("SECRET"), std::string::npos) << target;
    }
  }
  // A folder that is not there stops the relay before it listens.
  EXPECT_THROW(RelayProcess({"--web", (base / "absent").string()}), std::runtime_error);
  std::filesystem::remove_all(base);
}

TEST(RelayIntegration, OversizedFrameCloses1009) {
  RelayProcess relay({"--max-frame-bytes", "1024"});
  auto a = join(relay, RoomA, "devA");
  read_json(*a);
  a->send(R"({"type":"ping","pad":")" + std::string(900, 'x') + R"("})");  // under the limit
  EXPECT_EQ(a->read().text, R"({"type":"pong"})");
  a->send(R"({"type":"text","to":"x","blob":")" + std::string(2000, 'x') + R"("})");
  EXPECT_EQ(a->read_until_closed(), std::optional<std::uint16_t>(1009));
}

TEST(RelayIntegration, MessageRateLimitCloses1008) {
  RelayProcess relay({"--msg-rate", "2", "--msg-burst", "5"});
  auto a = join(relay, RoomA, "devA");
  read_json(*a);
  for (int i = 0; i < 5; ++i) a->send(R"({"type":"ping"})");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(a->read().text, R"({"type":"pong"})") << i;
  for (int i = 0; i < 5; ++i) a->send(R"({"type":"ping"})");
  EXPECT_EQ(a->read_until_closed(), std::optional<std::uint16_t>(1008));
}

TEST(RelayIntegration, JoinRateLimitsGive429) {
  {
    RelayProcess relay({"--join-rate-per-addr", "3"});
    std::vector<std::unique_ptr<PlainClient>> members;
    for (int i = 0; i < 3; ++i) members.push_back(join(relay, RoomA, "dev" + std::to_string(i)));
    PlainClient extra;
    EXPECT_EQ(extra.open(relay.port(), join_target(RoomB, "other")), 429u);
  }
  {
    RelayProcess relay({"--join-rate-per-room", "2", "--join-rate-per-addr", "1000"});
    auto a = join(relay, RoomA, "devA");
    auto b = join(relay, RoomA, "devB");
    PlainClient extra;
    EXPECT_EQ(extra.open(relay.port(), join_target(RoomA, "devC")), 429u);
    auto elsewhere = join(relay, RoomB, "devC");
    EXPECT_EQ(str(read_json(*elsewhere).at("type")), "joined");
  }
}

// Behind a load balancer every join comes from the balancer's address; the
// client it names in X-Forwarded-For is what the join-rate limit counts, but
// only when the connection really comes from a proxy the relay was told of.
TEST(RelayIntegration, JoinRateCountsTheForwardedClientOnlyFromATrustedProxy) {
  auto join_from = [](RelayProcess& relay, const std::string& did, std::vector<std::string> forwarded) {
    PlainClient c;
    for (auto& f : forwarded) c.add_header("X-Forwarded-For", f);
    return c.open(relay.port(), join_target(RoomA, did));
  };
  {
    RelayProcess relay({"--trusted-proxy", "127.0.0.0/8", "--join-rate-per-addr", "2", "--join-rate-per-room", "1000"});
    EXPECT_EQ(join_from(relay, "d1", {"203.0.113.1"}), 101u);
    EXPECT_NE(relay.log_with("join cid=").find("addr=203.0.113.1"), std::string::npos);
    // A client's own forged entry is kept apart by the proxy, which adds
    // the address it saw as the last one.
    EXPECT_EQ(join_from(relay, "d2", {"198.51.100.7", "203.0.113.1"}), 101u);
    EXPECT_EQ(join_from(relay, "d3", {"203.0.113.1"}), 429u);
    EXPECT_NE(relay.log_with("status=429").find("rejected addr=203.0.113.1 status=429"), std::string::npos);
    // Another client behind the same balancer still gets in.
    EXPECT_EQ(join_from(relay, "d4", {"203.0.113.2"}), 101u);
  }
  {
    // Not a trusted proxy: the header changes nothing.
    RelayProcess relay({"--trusted-proxy", "10.0.0.0/8", "--join-rate-per-addr", "2", "--join-rate-per-room", "1000"});
    EXPECT_EQ(join_from(relay, "d1", {"203.0.113.1"}), 101u);
    EXPECT_EQ(join_from(relay, "d2", {"203.0.113.2"}), 101u);
    EXPECT_EQ(join_from(relay, "d3", {"203.0.113.3"}), 429u);
    EXPECT_NE(relay.log_with("status=429").find("rejected addr=127.0.0.1 status=429"), std::string::npos);
  }
}

TEST(RelayIntegration, PingsKeepReadersAndSilentPeersAreDropped) {
  RelayProcess relay({"--ping-interval", "100ms", "--idle-timeout", "600ms", "--handshake-timeout", "300ms"});
  auto reader = join(relay, RoomA, "reader");
  read_json(*reader);
  // This peer never reads, so it never answers the relay's pings.
  auto silent = join(relay, RoomA, "silent");
  read_json(*reader);  // presence with both
  // Within the idle time plus the close handshake the silent one is gone
  // and the reader hears it; the reader itself stays.
  auto presence = read_json(*reader);
  EXPECT_EQ(str(presence.at("type")), "presence");
  EXPECT_EQ(presence.at("peers").as_array().size(), 1u);
  EXPECT_GE(reader->pings_seen, 5);
  Received r = reader->read(1500ms);
  EXPECT_EQ(r.kind, Received::TimedOut) << "reader was closed with " << r.close_code;
  EXPECT_NE(relay.log_with("reason=idle").find("reason=idle"), std::string::npos);
}

// A read that runs out of time must come back even while the relay keeps
// pinging: its pongs keep the read busy between two socket calls, where a
// mere cancel could miss it and leave the test waiting for ever.
TEST(RelayIntegration, TimedOutReadReturnsWhileRelayPings) {
  RelayProcess relay({"--ping-interval", "5ms", "--join-rate-per-addr", "1000000"});
  int pings = 0;
  for (int i = 0; i < 40; ++i) {
    PlainClient c;
    // A room each, so no presence from an earlier round ends the read.
    std::string room = std::string(40, 'R') + std::to_string(100 + i);
    ASSERT_EQ(c.open(relay.port(), join_target(room, "dev")), 101u);
    read_json(c);  // joined
    auto limit = std::chrono::milliseconds(20 + i % 7);
    auto start = std::chrono::steady_clock::now();
    Received r = c.read(limit);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.kind, Received::TimedOut) << i;
    EXPECT_LT(took, limit + 2500ms) << i;
    pings += c.pings_seen;
  }
  EXPECT_GT(pings, 0) << "no read overlapped a ping";
}

// What the relay answers to requests that are not joins it can take: a
// status a client can act on, never a bare close.
TEST(RelayIntegration, MalformedRequestsGetAnHttpStatus) {
  RelayProcess relay({"--join-rate-per-addr", "1000"});
  const std::string join = join_target(RoomA, "devA");
  auto upgrade = [&](const std::string& key_line, const std::string& version = "13") {
    return "GET " + join + " HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
           "Sec-WebSocket-Version: " + version + "\r\n" + key_line + "\r\n";
  };
  const std::string sample_key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  struct Case {
    const char* name;
    std::string request;
    unsigned status;
  };
  const Case cases[] = {
      {"post_with_body", "POST /ws HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", 405},
      {"put_healthz", "PUT /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405},
      {"bad_content_length", "GET /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", 400},
      {"two_content_lengths", "GET /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       400},
      {"get_with_body", "GET /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", 400},
      {"not_http", "HELLO THERE\r\n\r\n", 400},
      {"key_missing", upgrade(""), 400},
      {"key_empty", upgrade("Sec-WebSocket-Key: \r\n"), 400},
      {"key_not_base64", upgrade("Sec-WebSocket-Key: not*a*key*at*all*at*all\r\n"), 400},
      {"key_15_bytes", upgrade("Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAA\r\n"), 400},
      {"version_8", upgrade(sample_key, "8"), 426},
      {"key_valid", upgrade(sample_key), 101},
  };
  for (const auto& c : cases) {
    RawSocket s(relay.port());
    ASSERT_TRUE(s.connected()) << c.name;
    ASSERT_TRUE(s.send(c.request)) << c.name;
    // A successful upgrade stays open; everything else is answered and closed.
    auto reply = s.read_until_end(c.status == 101 ? 1000ms : 5000ms);
    EXPECT_EQ(RawSocket::status_of(reply.data), c.status) << c.name << ": " << reply.data;
    if (c.status == 405) {
      EXPECT_NE(reply.data.find("\r\nAllow: GET\r\n"), std::string::npos) << reply.data;
    }
    if (c.status != 101) {
      EXPECT_TRUE(reply.ended) << c.name;
    } else {
      // The accept value for this key, as worked out in RFC 6455.
      EXPECT_NE(reply.data.find("\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos)
          << reply.data;
    }
  }
}

// A client frame as raw bytes: first byte, payload, masked unless told not.
std::string raw_frame(std::uint8_t b0, const std::string& payload, bool masked = true) {
  std::string out(1, static_cast<char>(b0));
  const char mask = masked ? static_cast<char>(0x80) : 0;
  if (payload.size() < 126) {
    out.push_back(static_cast<char>(mask | static_cast<char>(payload.size())));
  } else {
    out.push_back(static_cast<char>(mask | 126));
    out.push_back(static_cast<char>(payload.size() >> 8));
    out.push_back(static_cast<char>(payload.size() & 0xff));
  }
  const char key[4] = {0x11, 0x22, 0x33, 0x44};
  if (masked) out.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(masked ? payload[i] ^ key[i & 3] : payload[i]);
  return out;
}

// The frames the relay sent after its handshake answer, as (opcode, payload).
std::vector<std::pair<int, std::string>> server_frames(const std::string& reply) {
  std::vector<std::pair<int, std::string>> out;
  auto at = reply.find("\r\n\r\n");
  if (at == std::string::npos) return out;
  at += 4;
  while (at + 2 <= reply.size()) {
    int op = static_cast<unsigned char>(reply[at]) & 0x0f;
    std::size_t len = static_cast<unsigned char>(reply[at + 1]) & 0x7f;
    std::size_t head = 2;
    if (len == 126) {
      if (at + 4 > reply.size()) break;
      len = (std::size_t{static_cast<unsigned char>(reply[at + 2])} << 8) | static_cast<unsigned char>(reply[at + 3]);
      head = 4;
    }
    if (at + head + len > reply.size()) break;
    out.emplace_back(op, reply.substr(at + head, len));
    at += head + len;
  }
  return out;
}

// Frames written by hand, sent in the same packet as the upgrade request:
// the relay reads them even though they arrived with the request, and
// answers each broken one with the close code that fits, in the log too.
TEST(RelayIntegration, BrokenFramesCloseWithTheirCode) {
  RelayProcess relay({"--join-rate-per-addr", "1000", "--max-frame-bytes", "100"});
  struct Case {
    const char* name;
    std::string frames;
    std::uint16_t code;
  };
  const Case cases[] = {
      {"unmasked", raw_frame(0x81, R"({"type":"ping"})", false), 1002},
      {"reserved bit", raw_frame(0xc1, R"({"type":"ping"})"), 1002},
      {"reserved opcode", raw_frame(0x83, ""), 1002},
      {"text not UTF-8", raw_frame(0x81, "\xff\xfe"), 1007},
      {"over the frame limit", raw_frame(0x81, std::string(101, 'x')), 1009},
      {"continuation first", raw_frame(0x80, "x"), 1002},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawSocket s(relay.port());
    ASSERT_TRUE(s.connected());
    std::string did = "raw" + std::to_string(n++);
    ASSERT_TRUE(s.send("GET " + join_target(RoomA, did) +
                       " HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                       "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n" +
                       c.frames));
    auto reply = s.read_until_end(5000ms);
    ASSERT_EQ(RawSocket::status_of(reply.data), 101u) << reply.data;
    EXPECT_TRUE(reply.ended);
    auto frames = server_frames(reply.data);
    ASSERT_FALSE(frames.empty());
    ASSERT_EQ(frames.back().first, 8);
    ASSERT_GE(frames.back().second.size(), 2u);
    EXPECT_EQ((static_cast<unsigned char>(frames.back().second[0]) << 8) |
                  static_cast<unsigned char>(frames.back().second[1]),
              c.code);
  }
  auto log = relay.log_with(" code=1009\n");
  for (const char* code : {" code=1002\n", " code=1007\n", " code=1009\n"})
    EXPECT_NE(log.find(code), std::string::npos) << code << "\n" << log;
}

// A ping sent right behind the request, and one split over two writes,
// each get their pong with the payload they carried.
TEST(RelayIntegration, PingsArrivingWithTheRequestOrInPiecesArePonged) {
  RelayProcess relay({});
  RawSocket s(relay.port());
  ASSERT_TRUE(s.connected());
  ASSERT_TRUE(s.send("GET " + join_target(RoomA, "raw") +
                     " HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                     "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n" +
                     raw_frame(0x89, "early")));
  std::string split = raw_frame(0x89, "split");
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(s.send(split.substr(0, 3)));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(s.send(split.substr(3)));
  auto reply = s.read_until_end(1000ms);
  std::vector<std::string> pongs;
  for (auto& [op, payload] : server_frames(reply.data))
    if (op == 10) pongs.push_back(payload);
  EXPECT_EQ(pongs, (std::vector<std::string>{"early", "split"})) << reply.data;
}

// RFC 6455 lets no endpoint send a close code from 5000 up; the relay
// answers such a close with 1002 instead of echoing it.
TEST(RelayIntegration, CloseCodeNoEndpointMaySendGets1002) {
  RelayProcess relay({"--join-rate-per-addr", "1000"});
  const std::pair<std::uint16_t, std::uint16_t> cases[] = {{5000, 1002}, {65535, 1002}, {4999, 4999}, {1000, 1000}};
  int n = 0;
  for (auto [sent, expected] : cases) {
    auto c = join(relay, RoomA, "dev" + std::to_string(n++));
    read_json(*c);
    EXPECT_EQ(c->close(sent), expected) << sent;
  }
  auto log = relay.log_with("code=1002");
  EXPECT_NE(log.find(" code=1002\n"), std::string::npos) << log;
}

TEST(RelayIntegration, BinaryFramesCountAgainstTheMessageRate) {
  RelayProcess relay({"--msg-rate", "2", "--msg-burst", "5"});
  auto a = join(relay, RoomA, "devA");
  read_json(*a);
  for (int i = 0; i < 10 && !a->last_error; ++i) a->send_binary(std::string(1000, 'b'));
  EXPECT_EQ(a->read_until_closed(), std::optional<std::uint16_t>(1008));
}

// A number beyond a double must not reach a peer as text its parser
// refuses; the envelope is dropped like any other malformed one.
TEST(RelayIntegration, NumbersBeyondADoubleAreNotForwarded) {
  RelayProcess relay({});
  auto a = join(relay, RoomA, "devA");
  read_json(*a);
  auto b = join(relay, RoomA, "devB");
  std::string cid_b = str(read_json(*b).at("cid"));
  read_json(*a);  // presence
  a->send(R"({"type":"text","to":")" + cid_b + R"(","n":1e400,"blob":"inf"})");
  a->send(R"({"type":"pake","to":")" + cid_b + R"(","m":[-1e999],"blob":"-inf"})");
  a->send(R"({"type":"text","to":")" + cid_b + R"(","n":1e300,"blob":"after"})");
  Received r = b->read();
  ASSERT_EQ(r.kind, Received::Text);
  boost::system::error_code ec;
  auto v = json::parse(r.text, ec);
  ASSERT_FALSE(ec) << "forwarded text is not JSON: " << r.text;
  EXPECT_EQ(str(v.at("blob")), "after");
}

// After closing a member with 1008 the relay does not keep reading what it
// sends: the connection is dropped soon after the close frame, not after
// the full handshake time.
TEST(RelayIntegration, RateLimitCloseDropsAFloodingPeerPromptly) {
  RelayProcess relay({"--msg-rate", "2", "--msg-burst", "5", "--handshake-timeout", "5s"});
  auto a = join(relay, RoomA, "devA");
  read_json(*a);
  for (int i = 0; i < 6; ++i) a->send(R"({"type":"ping"})");
  relay.log_with("reason=rate limit");
  // Keep sending without reading, as a flood would; the relay's close
  // frame is never answered.
  auto start = std::chrono::steady_clock::now();
  const std::string chunk(16 * 1024, 'f');
  while (!a->last_error && std::chrono::steady_clock::now() - start < 8s) a->send_binary(chunk);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(a->last_error) << "relay still reading after 8 s";
  EXPECT_LT(took, 2500ms);
}

// A client that connects and sends part of its request line, then
// nothing, is closed once the handshake time is up; joins go on meanwhile.
TEST(RelayIntegration, SlowHeaderClientsAreClosedAtTheHandshakeTimeout) {
  RelayProcess relay({"--handshake-timeout", "600ms"});
  std::vector<std::unique_ptr<RawSocket>> slow;
  for (int i = 0; i < 5; ++i) {
    slow.push_back(std::make_unique<RawSocket>(relay.port()));
    ASSERT_TRUE(slow.back()->connected());
    ASSERT_TRUE(slow.back()->send("GET /ws?room="));
  }
  auto start = std::chrono::steady_clock::now();
  auto a = join(relay, RoomA, "devA");
  EXPECT_EQ(str(read_json(*a).at("type")), "joined");
  for (auto& s : slow) {
    auto reply = s->read_until_end(5s);
    EXPECT_TRUE(reply.ended);
    EXPECT_TRUE(reply.data.empty()) << reply.data;
  }
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 3s);
}

TEST(RelayIntegration, SigtermClosesMembers1001AndExitsZero) {
  RelayProcess relay({});
  auto a = join(relay, RoomA, "devA");
  auto b = join(relay, RoomB, "devB");
  read_json(*a);
  read_json(*b);
  kill(relay.pid(), SIGTERM);
  EXPECT_EQ(a->read_until_closed(), std::optional<std::uint16_t>(1001));
  EXPECT_EQ(b->read_until_closed(), std::optional<std::uint16_t>(1001));
  EXPECT_EQ(relay.stop(SIGTERM, 5s), std::optional<int>(0));
}

TEST(RelayIntegration, ServesWssWithGivenCertificate) {
  auto dir = std::filesystem::temp_directory_path() / ("relay-tls-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout '" + key +
                    "' -out '" + cert + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  RelayProcess relay({"--tls-cert", cert, "--tls-key", key});

  net::ssl::context ctx(net::ssl::context::tls_client);
  ctx.load_verify_file(cert);
  ctx.set_verify_mode(net::ssl::verify_peer);
  auto open = [&](const std::string& did) {
    auto c = std::make_unique<TlsClient>(ctx);
    SSL_set_tlsext_host_name(c->ws().next_layer().native_handle(), "localhost");
    c->ws().next_layer().set_verify_callback(net::ssl::host_name_verification("localhost"));
    EXPECT_EQ(c->open(relay.port(), join_target(RoomA, did)), 101u);
    return c;
  };
  auto a = open("devA");
  auto b = open("devB");
  auto ja = json::parse(a->read().text).as_object();
  auto jb = json::parse(b->read().text).as_object();
  EXPECT_EQ(str(jb.at("type")), "joined");
  a->read();  // presence
  b->send(R"({"type":"text","to":")" + str(ja.at("cid")) + R"(","blob":"over tls"})");
  auto got = json::parse(a->read().text).as_object();
  EXPECT_EQ(str(got.at("blob")), "over tls");
  EXPECT_EQ(str(got.at("from")), str(jb.at("cid")));
  // A plain client cannot speak to the TLS port.
  PlainClient plain;
  EXPECT_NE(plain.open(relay.port(), join_target(RoomA, "devC")), 101u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace nimbra::relay::testing
