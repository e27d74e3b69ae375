// Fixed-size key material that wipes itself.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace nimbra::core {

// Overwrites with zeros in a way the optimiser may not remove.
void wipe(std::span<std::uint8_t> bytes);

template <std::size_t N>
struct Secret {
  std::array<std::uint8_t, N> bytes{};

  Secret() = default;
  Secret(const Secret&) = default;
  Secret& operator=(const Secret&) = default;
  ~Secret() { wipe(bytes); }

  std::uint8_t* data() { return bytes.data(); }
  const std::uint8_t* data() const { return bytes.data(); }
  static constexpr std::size_t size() { return N; }
  std::span<const std::uint8_t, N> span() const { return bytes; }
  friend bool operator==(const Secret&, const Secret&) = default;
};

using Key32 = Secret<32>;
using Hash32 = std::array<std::uint8_t, 32>;

}  // namespace nimbra::core
