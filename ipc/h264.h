// The H.264 stream scanner that the agent and the daemon share: the start code,
// the NAL unit type numbers, and finding the NAL units of an Annex B byte
// stream. The agent checks its encoded access units with it, the daemon the
// access units the agent sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace trd::ipc {

namespace H264 {

inline constexpr std::uint8_t startCode[4] = {0x00, 0x00, 0x00, 0x01};
inline constexpr std::uint8_t typeMask = 0x1F;

inline constexpr std::uint8_t nonIdrSlice = 1;
inline constexpr std::uint8_t idrSlice = 5;
inline constexpr std::uint8_t sei = 6;
inline constexpr std::uint8_t sps = 7;
inline constexpr std::uint8_t pps = 8;
inline constexpr std::uint8_t accessUnitDelimiter = 9;
inline constexpr std::uint8_t fillerData = 12;

// A half-open range [begin, end) of byte offsets into the scanned buffer.
struct NalRange {
  std::size_t begin = 0;
  std::size_t end = 0;
  friend bool operator==(const NalRange&, const NalRange&) = default;
};

// The NAL units of an Annex B buffer, one range per unit, without the start
// codes and without trailing zero bytes. Bytes before the first start code
// belong to no unit.
std::vector<NalRange> nalUnits(std::span<const std::uint8_t> in);
std::vector<NalRange> nalUnits(std::string_view in);

// The type (low five bits of the first byte) of every unit nalUnits finds.
std::vector<std::uint8_t> nalTypes(std::span<const std::uint8_t> in);
std::vector<std::uint8_t> nalTypes(std::string_view in);

// True when some unit is an IDR slice.
bool containsIDR(std::span<const std::uint8_t> in);
bool containsIDR(std::string_view in);

}  // namespace H264

}  // namespace trd::ipc
