// Room and device identifiers.
#pragma once

#include <string>
#include <string_view>

namespace nimbra::core {

inline constexpr std::size_t RoomIdChars = 43;
inline constexpr std::size_t DeviceIdChars = 22;

// 43 characters; a one-way function of the canonical code.
std::string derive_room_id(std::string_view code);
// 22 characters from 16 random bytes.
std::string new_device_id();

}  // namespace nimbra::core
