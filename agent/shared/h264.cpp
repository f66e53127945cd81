#include "agent/shared/h264.h"

#include <iterator>

#include <fmt/format.h>

namespace trd::agent::shared {

namespace H264 {

namespace {

// Records the unit [begin, end) less its trailing zero bytes, if anything is left.
void Record(ByteView in, std::size_t begin, std::size_t end, std::vector<NalRange>& out) {
  while (end > begin && in[end - 1] == 0x00) --end;
  if (end > begin) out.push_back({begin, end});
}

ByteView View(std::string_view in) {
  return {reinterpret_cast<const std::uint8_t*>(in.data()), in.size()};
}

}  // namespace

std::vector<NalRange> nalUnits(ByteView in) {
  std::vector<NalRange> units;
  const std::size_t n = in.size();
  bool found = false;
  std::size_t unit_begin = 0;
  std::size_t j = 0;
  // Looks at the third byte of each candidate: above 1 rules out a start code
  // at j, j + 1 and j + 2; a 1 without two zeros in front rules out the same.
  while (j + 2 < n) {
    const std::uint8_t third = in[j + 2];
    if (third > 0x01) {
      j += 3;
    } else if (third == 0x01) {
      if (in[j] == 0x00 && in[j + 1] == 0x00) {
        if (found) Record(in, unit_begin, j, units);
        found = true;
        unit_begin = j + 3;
      }
      j += 3;
    } else {
      ++j;
    }
  }
  if (found) Record(in, unit_begin, n, units);
  return units;
}

std::vector<NalRange> nalUnits(std::string_view in) { return nalUnits(View(in)); }

std::vector<std::uint8_t> nalTypes(ByteView in) {
  std::vector<std::uint8_t> types;
  for (const NalRange& range : nalUnits(in)) types.push_back(in[range.begin] & typeMask);
  return types;
}

std::vector<std::uint8_t> nalTypes(std::string_view in) { return nalTypes(View(in)); }

bool containsIDR(ByteView in) {
  for (const NalRange& range : nalUnits(in)) {
    if ((in[range.begin] & typeMask) == idrSlice) return true;
  }
  return false;
}

bool containsIDR(std::string_view in) { return containsIDR(View(in)); }

}  // namespace H264

namespace AvccToAnnexB {

namespace {

// The type of a unit, or none for an empty one.
std::optional<std::uint8_t> TypeOf(ByteView unit) {
  if (unit.empty()) return std::nullopt;
  return unit[0] & H264::typeMask;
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
    has_idr = has_idr || IsType(unit, H264::idrSlice);
    has_sps = has_sps || IsType(unit, H264::sps);
    has_pps = has_pps || IsType(unit, H264::pps);
  }
  if (!has_idr || (has_sps && has_pps)) return from;

  std::vector<ByteView> result;
  result.reserve(from.size() + parameterSets.size());
  std::size_t rest = 0;
  if (!from.empty() && IsType(from[0], H264::accessUnitDelimiter)) {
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
  add_sets(H264::sps, has_sps);
  add_sets(H264::pps, has_pps);
  for (std::size_t i = rest; i < from.size(); ++i) {
    if (!IsType(from[i], H264::sps) && !IsType(from[i], H264::pps)) result.push_back(from[i]);
  }
  return result;
}

std::vector<std::uint8_t> convert(ByteView data, std::int64_t lengthSize,
                                  std::span<const ByteView> parameterSets) {
  std::vector<ByteView> units = nalUnits(data, lengthSize);
  std::erase_if(units, [](ByteView unit) { return IsType(unit, H264::fillerData); });
  units = withParameterSets(std::move(units), parameterSets);

  std::size_t total = 0;
  for (ByteView unit : units) total += sizeof(H264::startCode) + unit.size();
  std::vector<std::uint8_t> out;
  out.reserve(total);
  for (ByteView unit : units) {
    out.insert(out.end(), std::begin(H264::startCode), std::end(H264::startCode));
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

}  // namespace AvccToAnnexB

std::optional<SequenceParameterSetProfile> SequenceParameterSetProfile::from(ByteView sps) {
  if (sps.size() < 4 || (sps[0] & H264::typeMask) != H264::sps) return std::nullopt;
  return SequenceParameterSetProfile(sps[1], sps[2], sps[3]);
}

bool SequenceParameterSetProfile::isConstrainedBaseline() const {
  return profileIdc_ == baselineProfile && (constraintFlags_ & constraintSet1) != 0;
}

std::string SequenceParameterSetProfile::profileLevelID() const {
  return fmt::format("{:02x}{:02x}{:02x}", profileIdc_, constraintFlags_, levelIdc_);
}

}  // namespace trd::agent::shared
