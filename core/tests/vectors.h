// Known-answer values from an independent implementation, and small helpers
// the core tests share.
#pragma once

#include <boost/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/secret.h"

namespace nimbra::core::test {

const boost::json::object& vectors();
std::string str(const boost::json::value& v);

std::vector<std::uint8_t> from_hex(std::string_view hex);
std::string to_hex(std::span<const std::uint8_t> bytes);
Key32 key_from_hex(std::string_view hex);

}  // namespace nimbra::core::test
