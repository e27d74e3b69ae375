// nimbra-send as scripts use it: the real binary against the real relay,
// with a second nimbra-send --listen as the receiving device, and against
// small in-test relays that misbehave. Every wait has a deadline and every
// child is killed when the test is done with it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "lib/identifiers.h"
#include "posix/child_process.h"
#include "relay_process.h"
#include "session/envelope.h"
#include "session/exchange.h"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace json = boost::json;
using asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nimbra::relay::testing::RelayProcess;
using nimbra::tools::testing::Child;
using nimbra::tools::testing::UpgradeRefuser;

std::string relay_url(std::uint16_t port) { return "ws://127.0.0.1:" + std::to_string(port) + "/ws"; }

std::vector<std::string> send_args(const std::string& url, const std::string& code, std::vector<std::string> more) {
  std::vector<std::string> args = {NIMBRA_SEND_BIN, "--code", code, "--relay", url};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

std::vector<std::string> numbered(std::size_t count) {
  std::vector<std::string> texts;
  for (std::size_t i = 1; i <= count; ++i) texts.push_back("text " + std::to_string(i));
  return texts;
}

std::string as_lines(const std::vector<std::string>& texts) {
  std::string lines;
  for (const auto& text : texts) lines += text + "\n";
  return lines;
}

std::size_t count_of(const std::string& haystack, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++count;
  return count;
}

// Standard input for a child, kept in a file so a large one needs no writer.
class InputFile {
 public:
  explicit InputFile(const std::string& data) {
    static std::atomic<int> serial{0};
    path_ = std::filesystem::temp_directory_path() /
            ("nimbra-send-test-" + std::to_string(::getpid()) + "-" + std::to_string(serial++));
    std::ofstream(path_, std::ios::binary) << data;
  }
  ~InputFile() { std::filesystem::remove(path_); }
  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// The real relay with a listening nimbra-send already joined to `code`.
struct RoomWithListener {
  RelayProcess relay;
  std::string url = relay_url(relay.port());
  std::unique_ptr<Child> listener;

  explicit RoomWithListener(const std::string& code, std::vector<std::string> relay_args = {})
      : relay(std::move(relay_args)) {
    listener = std::make_unique<Child>(send_args(url, code, {"--timeout", "20", "--listen"}));
    relay.log_with("join cid=", 5s);
  }
  std::size_t joins() { return count_of(relay.log(), "join cid="); }
};

// ---- refusing what cannot be delivered ----

TEST(NimbraSend, RefusesUndeliverableTextsBeforeSendingAny) {
  struct Case {
    const char* name;
    std::vector<std::string> texts;  // on the command line
    std::string input;               // on standard input when no texts
    const char* says;
  };
  const std::vector<Case> cases = {
      {"800 KB line on stdin", {}, std::string(800000, 'a') + "\n", "text 1 is too long"},
      // Small as bytes, but JSON escapes each control character into six.
      {"control characters on stdin", {}, "fine\n" + std::string(200000, '\x01') + "\n", "text 2 is too long"},
      {"invalid UTF-8 on the command line", {"fine", "caf\xC3", "also fine"}, "", "text 2 is not valid UTF-8"},
      {"invalid UTF-8 on stdin", {}, "fine\nsurrogate \xED\xA0\x80\n", "text 2 is not valid UTF-8"},
  };
  RoomWithListener room("REFU-2345");
  ASSERT_EQ(room.joins(), 1u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InputFile input(c.input);
    Child send(send_args(room.url, "REFU-2345", [&] {
                 std::vector<std::string> args = {"--timeout", "5"};
                 args.insert(args.end(), c.texts.begin(), c.texts.end());
                 return args;
               }()),
               input.path());
    EXPECT_EQ(send.wait(10s), 1);
    const std::string err = send.err();
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    EXPECT_NE(err.find("nothing was sent"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
  // Had any of them joined, the relay would have logged it by now.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(room.joins(), 1u) << room.relay.log();
  EXPECT_EQ(room.listener->out(), "");
}

TEST(NimbraSend, DeliversTheLargestTextThatFits) {
  // Just under the envelope limit once sealed and encoded: a check that
  // forgot how little room is left would refuse it.
  const std::vector<std::string> texts = {std::string(786000, 'b'), "and the next one"};
  RoomWithListener room("BIGT-2345");
  InputFile input(as_lines(texts));
  Child send(send_args(room.url, "BIGT-2345", {"--timeout", "10"}), input.path());
  EXPECT_EQ(send.wait(20s), 0) << send.err();
  const std::string got = room.listener->out_lines(2, 10s);
  EXPECT_TRUE(got == as_lines(texts)) << "received " << got.size() << " bytes";
}

// ---- pacing ----

TEST(NimbraSend, PacesEveryTextThroughTheRelayLimits) {
  struct Case {
    const char* name;
    std::vector<std::string> relay_args;
    std::vector<std::string> send_args;
    std::size_t texts;
  };
  const std::vector<Case> cases = {
      {"default limits", {}, {}, 120},
      {"tighter relay, --rate to match", {"--msg-rate", "10", "--msg-burst", "10"}, {"--rate", "8"}, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoomWithListener room("PACE-2345", c.relay_args);
    const std::vector<std::string> texts = numbered(c.texts);
    std::vector<std::string> args = {"--timeout", "10"};
    args.insert(args.end(), c.send_args.begin(), c.send_args.end());
    args.insert(args.end(), texts.begin(), texts.end());
    Child send(send_args(room.url, "PACE-2345", args));
    EXPECT_EQ(send.wait(30s), 0) << send.err();
    room.listener->out_lines(texts.size(), 10s);
    // Anything sent twice would show up right behind the last one.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(room.listener->out(), as_lines(texts));
    EXPECT_EQ(room.relay.log().find("rate limit"), std::string::npos) << room.relay.log();
  }
}

// ---- the connection ending early ----

TEST(NimbraSend, CountsWhatWasWrittenWhenTheRelayDiesMidSend) {
  RoomWithListener room("DIES-2345");
  const std::vector<std::string> texts = numbered(120);
  std::vector<std::string> args = {"--timeout", "10"};
  args.insert(args.end(), texts.begin(), texts.end());
  Child send(send_args(room.url, "DIES-2345", args));
  room.listener->out_lines(10, 10s);
  ASSERT_EQ(::kill(room.relay.pid(), SIGKILL), 0);
  const std::string received = room.listener->out();

  EXPECT_EQ(send.wait(10s), 1);
  const std::string err = send.err();
  std::smatch match;
  ASSERT_TRUE(std::regex_search(err, match, std::regex("(\\d+) of 120 texts were written"))) << err;
  const auto written = static_cast<std::size_t>(std::stoul(match[1]));
  const auto arrived = static_cast<std::size_t>(std::count(received.begin(), received.end(), '\n'));
  EXPECT_GE(arrived, 10u);
  EXPECT_GE(written, arrived);
  EXPECT_LT(written, 120u);
  EXPECT_EQ(received, as_lines(std::vector<std::string>(texts.begin(), texts.begin() + arrived)));
}

TEST(NimbraSend, FailsWhenTheRelayRejectsTheLastTextWritten) {
  // Written to the socket is not enough: this relay takes smaller frames
  // than the default and closes the connection on the last text.
  RoomWithListener room("LAST-2345", {"--max-frame-bytes", "2000"});
  Child send(send_args(room.url, "LAST-2345", {"--timeout", "10", "short", std::string(3000, 'x')}));
  EXPECT_EQ(send.wait(15s), 1);
  EXPECT_NE(send.err().find("before the relay confirmed the texts; 2 of 2 texts were written"), std::string::npos)
      << send.err();
  EXPECT_EQ(room.listener->out_lines(1, 5s), "short\n");
}

// ---- relays that cannot be reached or refuse the join ----

TEST(NimbraSend, ConnectFailuresSayTheirKind) {
  struct Case {
    const char* name;
    int status;  // -1: nothing listens; 0: reset instead of an answer
    const char* kind;
  };
  const std::vector<Case> cases = {
      {"nothing listens", -1, "(kind net)"},    {"reset instead of an answer", 0, "(kind net)"},
      {"room locked", 403, "(kind locked)"},
      {"code expired", 410, "(kind dead)"},     {"room full", 409, "(kind full)"},
      {"redirected", 302, "(kind other)"},      {"server error", 500, "(kind other)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<UpgradeRefuser> refuser;
    if (c.status >= 0) refuser.emplace(c.status);
    const std::string url = relay_url(refuser ? refuser->port() : nimbra::tools::testing::unused_port());
    Child send(send_args(url, "KIND-2345", {"--timeout", "5", "hello"}));
    EXPECT_EQ(send.wait(10s), 1) << send.err();
    const std::string err = send.err();
    EXPECT_NE(err.find("nimbra-send: cannot connect to " + url + ": "), std::string::npos) << err;
    EXPECT_NE(err.find(c.kind), std::string::npos) << err;
    if (refuser) {
      EXPECT_GE(refuser->answered(), 1);
    }
  }
}

TEST(NimbraSend, AConnectionResetOnceOpenSaysItsKind) {
  UpgradeRefuser resetting(101);
  Child send(send_args(relay_url(resetting.port()), "RSET-2345", {"--timeout", "5", "hello"}));
  EXPECT_EQ(send.wait(10s), 1) << send.err();
  EXPECT_NE(send.err().find("the connection failed ("), std::string::npos) << send.err();
  EXPECT_NE(send.err().find("; kind net)"), std::string::npos) << send.err();
  EXPECT_EQ(resetting.answered(), 1);
}

// ---- relays that stop answering ----

// Accepts connections and then misbehaves in one of a few ways.
class BadRelay {
 public:
  enum class Mode {
    SilentTcp,           // accepts, never reads or writes
    SilentAfterUpgrade,  // completes the WebSocket upgrade, then nothing
    StopsReading,        // lets the client pair with a fake member, then stops reading
  };

  BadRelay(Mode mode, std::string code) : mode_(mode), code_(std::move(code)), acceptor_(io_) {
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    // A small window, inherited by accepted sockets, so a client's writes
    // block after a few megabytes instead of filling a large loopback buffer.
    acceptor_.set_option(asio::socket_base::receive_buffer_size(4096));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~BadRelay() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  using WebSocket = beast::websocket::stream<tcp::socket>;

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      if (mode_ == Mode::SilentTcp) {
        silent_.push_back(std::make_shared<tcp::socket>(std::move(socket)));
        continue;
      }
      asio::co_spawn(io_, serve(std::make_shared<WebSocket>(std::move(socket))), asio::detached);
    }
  }

  asio::awaitable<void> serve(std::shared_ptr<WebSocket> ws) {
    upgraded_.push_back(ws);
    auto [ec] = co_await ws->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec || mode_ == Mode::SilentAfterUpgrade) co_return;
    // A member "peer" that answers the client's pairing like a real device
    // would (the exchange is symmetric, so it needs nothing from the client).
    const std::string client = "client-cid", peer = "peer-cid";
    nimbra::session::SessionTables tables;
    const auto msg = nimbra::session::start_exchange(tables, client, "client-did", std::nullopt, code_,
                                                     nimbra::core::derive_room_id(code_));
    const json::array peers = {
        json::object{{"cid", client}, {"did", "client-did"}, {"label", "nimbra-send"}, {"state", "here"}},
        json::object{{"cid", peer}, {"did", "peer-did"}, {"label", "fake"}, {"state", "here"}}};
    for (const std::string& frame :
         {json::serialize(json::object{{"type", "joined"}, {"cid", client}, {"peers", peers}}),
          json::serialize(json::object{{"type", "pake"}, {"from", peer}, {"did", "peer-did"}, {"msg", *msg}})}) {
      ws->text(true);
      auto [write_error, bytes] = co_await ws->async_write(asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
      (void)bytes;
      if (write_error) co_return;
    }
  }

  Mode mode_;
  std::string code_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::vector<std::shared_ptr<tcp::socket>> silent_;
  std::vector<std::shared_ptr<WebSocket>> upgraded_;
  std::thread thread_;
};

TEST(NimbraSend, GivesUpOnASilentRelayWithinTheTimeout) {
  struct Case {
    const char* name;
    BadRelay::Mode mode;
    const char* scheme;
  };
  const std::vector<Case> cases = {
      {"no answer to the upgrade", BadRelay::Mode::SilentTcp, "ws"},
      {"no answer to the TLS handshake", BadRelay::Mode::SilentTcp, "wss"},
      {"no joined after the upgrade", BadRelay::Mode::SilentAfterUpgrade, "ws"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BadRelay relay(c.mode, "SILE-2345");
    const std::string url = std::string(c.scheme) + "://127.0.0.1:" + std::to_string(relay.port()) + "/ws";
    const auto start = Clock::now();
    Child send(send_args(url, "SILE-2345", {"--timeout", "2", "hello"}));
    EXPECT_EQ(send.wait(15s), 2) << send.err();
    // --timeout, plus room for a loaded machine to start and stop the child.
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_NE(send.err().find("no device paired within 2 s"), std::string::npos) << send.err();
  }
}

TEST(NimbraSend, GivesUpWhenTheRelayStopsReading) {
  BadRelay relay(BadRelay::Mode::StopsReading, "STOP-2345");
  // Far more than the socket buffers on both ends can hold.
  std::string input;
  for (int i = 0; i < 20; ++i) input += std::string(400000, static_cast<char>('a' + i)) + "\n";
  InputFile file(input);
  const auto start = Clock::now();
  Child send(send_args(relay_url(relay.port()), "STOP-2345", {"--timeout", "2"}), file.path());
  EXPECT_EQ(send.wait(20s), 1) << send.err();
  // Pairing is immediate; then --timeout beyond the half second of pacing,
  // and room for a loaded machine.
  EXPECT_LT(Clock::now() - start, 7s);
  const std::string err = send.err();
  EXPECT_NE(err.find("did not finish in time"), std::string::npos) << err;
  std::smatch match;
  ASSERT_TRUE(std::regex_search(err, match, std::regex("(\\d+) of 20 texts were written"))) << err;
  EXPECT_LT(std::stoul(match[1]), 20u);
}

// ---- usage ----

TEST(NimbraSend, UsageErrorsExitWithTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {"--code", "USAG-2345", "--rate", "0", "x"},
      {"--code", "USAG-2345", "--rate", "fast", "x"},
      {"--code", "USAG-2345", "--timeout", "-1", "x"},
      {"--code", "USAG-2345", "--timeout"},
      {"x"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.back());
    std::vector<std::string> argv = {NIMBRA_SEND_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    Child send(argv);
    EXPECT_EQ(send.wait(5s), 2);
    EXPECT_NE(send.err().find("Exit status"), std::string::npos) << send.err();
  }
}

}  // namespace
