#include "ipc/h264.h"

namespace trd::ipc {

using ByteView = std::span<const std::uint8_t>;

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

}  // namespace trd::ipc
