// The query of a join request as the relay reads it. When it is accepted,
// the host's own encoding of the same values must be read back alike, and
// the member lists the relay then sends must carry them unchanged.
#include <variant>

#include "fuzz_support.h"
#include "lib/utf8.h"
#include "relay/envelope.h"
#include "relay/query.h"
#include "session/envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nimbra;
  const std::string_view input = fuzz::as_text(data, size);

  const relay::Target target = relay::split_target(input);
  FUZZ_CHECK(target.path.size() + (target.path.size() < input.size() ? 1 + target.query.size() : 0) == input.size());

  if (const auto decoded = relay::percent_decode(input)) {
    FUZZ_CHECK(decoded->size() <= input.size());
  }
  // The host escapes every byte a label may hold; the relay undoes exactly that.
  FUZZ_CHECK(relay::percent_decode(session::encode_label(input)) == std::optional<std::string>(input));

  const auto parsed = relay::parse_join_query(target.query);
  const auto* join = std::get_if<relay::JoinRequest>(&parsed);
  if (join == nullptr) {
    FUZZ_CHECK(!std::get<relay::QueryError>(parsed).reason.empty());
    return 0;
  }
  FUZZ_CHECK(join->room.size() == relay::RoomIdChars && relay::is_base64url(join->room));
  FUZZ_CHECK(!join->did.empty() && join->did.size() <= relay::MaxDidChars && relay::is_base64url(join->did));
  FUZZ_CHECK(join->label.size() <= relay::MaxLabelBytes && core::is_valid_utf8(join->label));

  const std::string url = session::connect_url("ws://relay/ws", join->room, join->did, join->label);
  const auto again = relay::parse_join_query(relay::split_target(url).query);
  const auto* join_again = std::get_if<relay::JoinRequest>(&again);
  FUZZ_CHECK(join_again != nullptr && join_again->room == join->room && join_again->did == join->did &&
             join_again->label == join->label);

  const std::vector<relay::Member> members{{1, "c1", join->did, join->label}};
  const auto joined = session::parse_envelope(relay::joined_envelope("c0", members));
  FUZZ_CHECK(joined && session::string_member(*joined, "type") == std::optional<std::string>("joined"));
  const auto& peer = joined->at("peers").at(0);
  FUZZ_CHECK(session::string_member(peer, "did") == std::optional<std::string>(join->did));
  FUZZ_CHECK(session::string_member(peer, "label") == std::optional<std::string>(join->label));
  return 0;
}
