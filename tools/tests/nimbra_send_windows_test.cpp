// The Windows nimbra-send (WinHTTP) under Wine against the real relay, with
// the Linux nimbra-send as the other device: texts both ways over ws, over
// wss trusted only through the Wine prefix's CurrentUser\ROOT store, and the
// kind each failed connect is classed as. Every wait has a deadline and
// every child is killed when the test is done with it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "posix/child_process.h"
#include "relay_process.h"

namespace {

using namespace std::chrono_literals;
using nimbra::relay::testing::RelayProcess;
using nimbra::tools::testing::Child;
using nimbra::tools::testing::unused_port;
using nimbra::tools::testing::UpgradeRefuser;

// Non-ASCII in both UTF-8 widths beyond ASCII and a character outside the
// BMP, which crosses Windows' UTF-16 as a surrogate pair.
const std::vector<std::string> Texts = {"plain text", "h\u00E9llo \u2713 \U0001F389"};

std::string ws_url(std::uint16_t port, const std::string& host = "127.0.0.1", const char* scheme = "ws") {
  return std::string(scheme) + "://" + host + ":" + std::to_string(port) + "/ws";
}

std::vector<std::string> linux_send(const std::string& url, const std::string& code, std::vector<std::string> more) {
  std::vector<std::string> args = {NIMBRA_SEND_BIN, "--code", code, "--relay", url};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

std::vector<std::string> windows_send(const std::string& url, const std::string& code, std::vector<std::string> more) {
  std::vector<std::string> args = {NIMBRA_WINE_RUN, NIMBRA_SEND_EXE, "--code", code, "--relay", url};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& texts) {
  args.insert(args.end(), texts.begin(), texts.end());
  return args;
}

// Windows writes its lines with CR LF.
std::string without_cr(std::string text) {
  std::erase(text, '\r');
  return text;
}

std::string as_lines(const std::vector<std::string>& texts) {
  std::string lines;
  for (const auto& text : texts) lines += text + "\n";
  return lines;
}

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// A test CA and a server certificate it signed for "localhost" only.
struct TestCa {
  std::filesystem::path dir;
  std::string ca() const { return (dir / "ca.pem").string(); }
  std::string cert() const { return (dir / "cert.pem").string(); }
  std::string key() const { return (dir / "key.pem").string(); }
};

std::optional<TestCa> make_test_ca(const std::string& name) {
  char pattern[] = "/tmp/nimbra-wincert-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return std::nullopt;
  TestCa ca{pattern};
  const std::string d = ca.dir.string();
  std::ofstream(ca.dir / "leaf.ext") << "subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n"
                                        "basicConstraints=critical,CA:FALSE\n";
  // The CA's name is unique to this run, so CAs left in the prefix by
  // earlier runs never stand in for this one.
  const std::string subject = "/CN=" + name + " " + std::to_string(::getpid()) + "-" + d.substr(d.size() - 6);
  const std::string quiet = " >/dev/null 2>&1";
  if (!run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '" + subject + "' -addext "
           "basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -keyout " + d +
           "/ca.key -out " + d + "/ca.pem" + quiet) ||
      !run("openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout " + d + "/key.pem -out " + d +
           "/leaf.csr" + quiet) ||
      !run("openssl x509 -req -in " + d + "/leaf.csr -CA " + d + "/ca.pem -CAkey " + d +
           "/ca.key -CAcreateserial -days 2 -extfile " + d + "/leaf.ext -out " + d + "/cert.pem" + quiet)) {
    std::filesystem::remove_all(ca.dir);
    return std::nullopt;
  }
  return ca;
}

class WindowsSend : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Wine turns the Unix command line into UTF-16 by the locale's charset.
    ::setenv("LC_ALL", "C.UTF-8", 1);
  }

  // The trusted CA, imported into the prefix once per test process, and a
  // second one that is never imported.
  static void make_cas() {
    if (trusted) return;
    trusted = make_test_ca("Nimbra Test CA");
    untrusted = make_test_ca("Nimbra Unknown CA");
    ASSERT_TRUE(trusted && untrusted);
    Child import({NIMBRA_WINE_RUN, NIMBRA_TRUST_CA_EXE, trusted->ca()});
    ASSERT_EQ(import.wait(60s), 0) << import.err();
  }
  static void TearDownTestSuite() {
    for (auto* ca : {&trusted, &untrusted}) {
      if (*ca) std::filesystem::remove_all((*ca)->dir);
      ca->reset();
    }
  }

  static inline std::optional<TestCa> trusted;
  static inline std::optional<TestCa> untrusted;
};

// Starts a listening nimbra-send and waits until the relay has it joined.
std::unique_ptr<Child> listen(RelayProcess& relay, std::vector<std::string> args) {
  auto listener = std::make_unique<Child>(with(std::move(args), {"--timeout", "60", "--listen"}));
  relay.log_with("join cid=", 30s);
  return listener;
}

TEST_F(WindowsSend, ExchangesTextsWithLinuxOverWs) {
  {
    SCOPED_TRACE("Windows sends, Linux listens");
    RelayProcess relay({});
    const std::string url = ws_url(relay.port());
    auto listener = listen(relay, linux_send(url, "WINS-2345", {}));
    Child send(with(windows_send(url, "WINS-2345", {"--timeout", "20"}), Texts));
    EXPECT_EQ(send.wait(60s), 0) << send.err();
    EXPECT_EQ(listener->out_lines(Texts.size(), 10s), as_lines(Texts)) << relay.log();
  }
  {
    SCOPED_TRACE("Linux sends, Windows listens");
    RelayProcess relay({});
    const std::string url = ws_url(relay.port());
    auto listener = listen(relay, windows_send(url, "WINL-2345", {}));
    Child send(with(linux_send(url, "WINL-2345", {"--timeout", "20"}), Texts));
    EXPECT_EQ(send.wait(60s), 0) << send.err();
    EXPECT_EQ(without_cr(listener->out_lines(Texts.size(), 10s)), as_lines(Texts)) << listener->err();
  }
}

TEST_F(WindowsSend, SendsOverWssTrustedThroughTheUserRootStore) {
  make_cas();
  if (HasFatalFailure()) return;
  RelayProcess relay({"--tls-cert", trusted->cert(), "--tls-key", trusted->key()});
  const std::string url = ws_url(relay.port(), "localhost", "wss");
  auto listener = listen(relay, linux_send(url, "WSS1-2345", {"--ca", trusted->ca()}));
  Child send(with(windows_send(url, "WSS1-2345", {"--timeout", "20"}), Texts));
  EXPECT_EQ(send.wait(60s), 0) << send.err();
  EXPECT_EQ(listener->out_lines(Texts.size(), 10s), as_lines(Texts)) << relay.log();
}

TEST_F(WindowsSend, ConnectFailuresSayTheirKind) {
  make_cas();
  if (HasFatalFailure()) return;
  RelayProcess relay({"--tls-cert", trusted->cert(), "--tls-key", trusted->key()});
  RelayProcess unknown_ca_relay({"--tls-cert", untrusted->cert(), "--tls-key", untrusted->key()});
  UpgradeRefuser locked(403), full(409), dead(410);
  struct Case {
    const char* name;
    std::string url;
    std::string says;
    std::vector<std::string> more = {};
  };
  const std::vector<Case> cases = {
      // The certificate names "localhost" only.
      {"wrong host name", ws_url(relay.port(), "127.0.0.1", "wss"), "(kind other)"},
      {"unknown CA", ws_url(unknown_ca_relay.port(), "localhost", "wss"), "(kind other)"},
      {"nothing listens", ws_url(unused_port()), "(kind net)"},
      {"room locked", ws_url(locked.port()), "(kind locked)"},
      {"room full", ws_url(full.port()), "(kind full)"},
      {"code expired", ws_url(dead.port()), "(kind dead)"},
      {"extra CA file", ws_url(relay.port(), "localhost", "wss"),
       "--ca is not supported on Windows: trust the CA in the Windows certificate store (kind other)",
       {"--ca", trusted->ca()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> more = {"--timeout", "20"};
    more.insert(more.end(), c.more.begin(), c.more.end());
    Child send(with(windows_send(c.url, "KIND-2345", more), {"hello"}));
    EXPECT_EQ(send.wait(60s), 1) << send.err();
    const std::string err = send.err();
    EXPECT_NE(err.find("nimbra-send: cannot connect to " + c.url + ": "), std::string::npos) << err;
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
  }
  // Nothing was let through to the relays on the way.
  EXPECT_EQ(relay.log().find("join cid="), std::string::npos) << relay.log();
  EXPECT_EQ(unknown_ca_relay.log().find("join cid="), std::string::npos) << unknown_ca_relay.log();
  for (const UpgradeRefuser* refuser : {&locked, &full, &dead}) EXPECT_EQ(refuser->answered(), 1);
}

// Wine reports a reset during the upgrade as an invalid server response
// (12152), which cannot be told from a broken answer, so the reset is made
// once the connection is open, where it comes as the socket's own error.
TEST_F(WindowsSend, AResetConnectionIsOfKindNet) {
  UpgradeRefuser resetting(101);
  Child send(with(windows_send(ws_url(resetting.port()), "RSET-2345", {"--timeout", "20"}), {"hello"}));
  EXPECT_EQ(send.wait(60s), 1) << send.err();
  EXPECT_NE(send.err().find("the connection failed ("), std::string::npos) << send.err();
  EXPECT_NE(send.err().find("; kind net)"), std::string::npos) << send.err();
  EXPECT_EQ(resetting.answered(), 1);
}

}  // namespace
