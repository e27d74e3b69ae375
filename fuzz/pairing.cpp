// Finishing a pairing exchange with whatever the other side sent. The first
// byte picks how the rest is used (mod 3):
//   0  raw bytes (up to 100) as the peer's message to spake2_finish, on the
//      host state of the known-answer file
//   1  text (up to 200 bytes) as the peer's pairing message to finish_exchange
//   2  the pairing message of an honest peer of this run, changed by
//      (position, xor) byte pairs, to finish_exchange
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "crypto/spake2.h"
#include "fuzz_support.h"
#include "lib/b64url.h"
#include "session/exchange.h"

namespace {

using namespace nimbra;

constexpr std::string_view Code = "AB12CD";
constexpr std::string_view Room = "c8UyorJENwec8tE_3OKx7mT7D-W_PmDtkHW2EdCvxas";
constexpr std::string_view HostDid = "hostDeviceId0000000000";
constexpr std::string_view PeerDid = "PeerDeviceId1111111111";
constexpr std::string_view HostRandomHex =
    "a2f5ef2092ad032dd13b5ddf0101fb968f1442e3d5981f0c100e6e832ca7613b3a87f6df942d1ccc5077620d71596da8ffc1db95bf5d"
    "2f956e446dba3203f39f";
constexpr std::string_view PeerMsg = "U0VKYmC6fka5dHG2VKq7QFt_DoiKH7izYAs_BzegXN0E";
constexpr std::string_view SpakeKeyHex = "a36ec3f347cc5716f58de0e49f3d2faeac969a0a8db582cbe20ac6c7c7080b60";

std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// What any accepted peer message must be: the role byte, then a canonical
// encoding of a point of the prime-order group.
bool acceptable(std::span<const std::uint8_t> message) {
  return message.size() == core::PairingMessageBytes && message[0] == core::PairingRoleSymmetric &&
         crypto_core_ed25519_is_valid_point(message.data() + 1) == 1;
}

void finish_raw(std::span<const std::uint8_t> message) {
  static const std::vector<std::uint8_t> random = from_hex(HostRandomHex);
  static const std::vector<std::uint8_t> peer = *core::b64url_decode(PeerMsg);
  static const std::vector<std::uint8_t> expected_key = from_hex(SpakeKeyHex);
  static const core::Spake2State host =
      core::spake2_start(Code, Room, std::span<const std::uint8_t, 64>(random.data(), 64));

  const auto key = core::spake2_finish(host, message);
  if (key) FUZZ_CHECK(acceptable(message));
  if (std::equal(message.begin(), message.end(), peer.begin(), peer.end())) {
    FUZZ_CHECK(key && std::equal(key->bytes.begin(), key->bytes.end(), expected_key.begin()));
  }
}

// An honest peer's side of one exchange with the host.
struct Peer {
  session::SessionTables tables;
  std::string msg;
  Peer() { msg = *session::start_exchange(tables, "host", HostDid, std::nullopt, Code, Room); }
};

void finish_text(std::string_view text, Peer* honest) {
  session::SessionTables host;
  const auto own = session::start_exchange(host, "peer", PeerDid, std::nullopt, Code, Room);
  FUZZ_CHECK(own.has_value());

  const session::FinishResult result = session::finish_exchange(host, "peer", PeerDid, text, HostDid, Room);
  FUZZ_CHECK(result != session::FinishResult::NotPending);
  // One message per exchange: the pending state is gone either way.
  FUZZ_CHECK(host.pending_exchanges.empty());
  FUZZ_CHECK(session::finish_exchange(host, "peer", PeerDid, text, HostDid, Room) ==
             session::FinishResult::NotPending);
  FUZZ_CHECK(host.link_table.contains("peer") == (result == session::FinishResult::Linked));

  const auto bytes = core::b64url_decode(text);
  if (result == session::FinishResult::Linked) FUZZ_CHECK(bytes && acceptable(*bytes));

  if (honest != nullptr && text == honest->msg) {
    FUZZ_CHECK(result == session::FinishResult::Linked);
    FUZZ_CHECK(session::finish_exchange(honest->tables, "host", HostDid, *own, PeerDid, Room) ==
               session::FinishResult::Linked);
    const core::Link& mine = host.link_table.at("peer");
    const core::Link& theirs = honest->tables.link_table.at("host");
    FUZZ_CHECK(mine.send.chain_key == theirs.recv.chain_key);
    FUZZ_CHECK(mine.recv.chain_key == theirs.send.chain_key);
    FUZZ_CHECK(!(mine.send.chain_key == mine.recv.chain_key));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Reader in(data, size);
  switch (in.byte() % 3) {
    case 0: {
      const std::string_view raw = in.take(100);
      finish_raw({reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()});
      break;
    }
    case 1:
      finish_text(in.take(200), nullptr);
      break;
    default: {
      Peer peer;
      std::string text = peer.msg;
      while (in.size() >= 2) {
        const std::size_t at = in.byte() % (text.size() + 1);
        const std::uint8_t flip = in.byte();
        if (at == text.size()) {
          text.push_back(static_cast<char>(flip));
        } else {
          text[at] = static_cast<char>(text[at] ^ flip);
        }
      }
      finish_text(text, &peer);
      break;
    }
  }
  return 0;
}
