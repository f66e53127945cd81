#include "agent/shared/h264.h"

#include <iterator>

#include <fmt/format.h>

namespace trd::agent::shared {

namespace AvccToAnnexB {

namespace {

// The type of a unit, or none for an empty one.
std::optional<std::uint8_t> TypeOf(ByteView unit) {
  if (unit.empty()) return std::nullopt;
  return unit[0] & ipc::H264::typeMask;
}

bool IsType(ByteView unit, std::uint8_t type) { return TypeOf(unit) == type; }

}  // namespace

const std::set<std::int64_t>& supportedLengthSizes() {
  static const std::set<std::int64_t> sizes{1, 2, 4};
  return sizes;
}

ConversionError::ConversionError(Case kind, std::int64_t size)
    : kind_(kind),
      size_(size),
      text_(kind == Case::truncated ? std::string("truncated")
                                    : fmt::format("unsupportedLengthSize({})", size)) {}

std::vector<ByteView> nalUnits(ByteView of, std::int64_t lengthSize) {
  if (!supportedLengthSizes().contains(lengthSize)) {
    throw ConversionError::unsupportedLengthSize(lengthSize);
  }
  const auto length_size = static_cast<std::size_t>(lengthSize);
  std::vector<ByteView> units;
  std::size_t position = 0;
  while (position < of.size()) {
    if (of.size() - position < length_size) throw ConversionError::truncated();
    std::uint64_t length = 0;
    for (std::size_t i = 0; i < length_size; ++i) length = (length << 8) | of[position + i];
    position += length_size;
    if (of.size() - position < length) throw ConversionError::truncated();
    if (length > 0) {
      units.push_back(of.subspan(position, static_cast<std::size_t>(length)));
      position += static_cast<std::size_t>(length);
    }
  }
  return units;
}

std::vector<ByteView> withParameterSets(std::vector<ByteView> from,
                                        std::span<const ByteView> parameterSets) {
  bool has_idr = false;
  bool has_sps = false;
  bool has_pps = false;
  for (ByteView unit : from) {
    has_idr = has_idr || IsType(unit, ipc::H264::idrSlice);
    has_sps = has_sps || IsType(unit, ipc::H264::sps);
    has_pps = has_pps || IsType(unit, ipc::H264::pps);
  }
  if (!has_idr || (has_sps && has_pps)) return from;

  std::vector<ByteView> result;
  result.reserve(from.size() + parameterSets.size());
  std::size_t rest = 0;
  if (!from.empty() && IsType(from[0], ipc::H264::accessUnitDelimiter)) {
    result.push_back(from[0]);
    rest = 1;
  }
  auto add_sets = [&](std::uint8_t type, bool own) {
    if (own) {
      for (ByteView unit : from) {
        if (IsType(unit, type)) result.push_back(unit);
      }
    } else {
      for (ByteView set : parameterSets) {
        if (IsType(set, type)) result.push_back(set);
      }
    }
  };
  add_sets(ipc::H264::sps, has_sps);
  add_sets(ipc::H264::pps, has_pps);
  for (std::size_t i = rest; i < from.size(); ++i) {
    if (!IsType(from[i], ipc::H264::sps) && !IsType(from[i], ipc::H264::pps))
      result.push_back(from[i]);
  }
  return result;
}

std::vector<std::uint8_t> convert(ByteView data, std::int64_t lengthSize,
                                  std::span<const ByteView> parameterSets) {
  std::vector<ByteView> units = nalUnits(data, lengthSize);
  std::erase_if(units, [](ByteView unit) { return IsType(unit, ipc::H264::fillerData); });
  units = withParameterSets(std::move(units), parameterSets);

  std::size_t total = 0;
  for (ByteView unit : units) total += sizeof(ipc::H264::startCode) + unit.size();
  std::vector<std::uint8_t> out;
  out.reserve(total);
  for (ByteView unit : units) {
    out.insert(out.end(), std::begin(ipc::H264::startCode), std::end(ipc::H264::startCode));
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

}  // namespace AvccToAnnexB

std::optional<SequenceParameterSetProfile> SequenceParameterSetProfile::from(ByteView sps) {
  if (sps.size() < 4 || (sps[0] & ipc::H264::typeMask) != ipc::H264::sps) return std::nullopt;
  return SequenceParameterSetProfile(sps[1], sps[2], sps[3]);
}

bool SequenceParameterSetProfile::isConstrainedBaseline() const {
  return profileIdc_ == baselineProfile && (constraintFlags_ & constraintSet1) != 0;
}

std::string SequenceParameterSetProfile::profileLevelID() const {
  return fmt::format("{:02x}{:02x}{:02x}", profileIdc_, constraintFlags_, levelIdc_);
}

}  // namespace trd::agent::shared
