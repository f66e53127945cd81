#include "daemon/ipc/helper_messages.h"

#include "agent/shared/shared_limits.h"

namespace trd::daemon::ipc {
namespace {

namespace shared = trd::agent::shared;

// One pass over the bytes: calls on_unit(first_byte_index, end) for each unit.
template <class F>
void ForEachUnit(std::span<const uint8_t> au, F&& on_unit) {
  const size_t n = au.size();
  size_t i = 0;
  // Find the first start code.
  auto next_start = [&](size_t from) -> size_t {
    for (size_t k = from; k + 2 < n; ++k) {
      if (au[k + 2] > 1) {
        k += 2;  // none of k, k+1, k+2 can begin a code ending before k+5
        continue;
      }
      if (au[k] == 0 && au[k + 1] == 0 && au[k + 2] == 1) return k;
    }
    return n;
  };
  i = next_start(0);
  while (i < n) {
    size_t begin = i + 3;
    size_t following = next_start(begin);
    size_t end = following;
    while (end > begin && au[end - 1] == 0) --end;
    if (end > begin) on_unit(begin, end);
    i = following;
  }
}

}  // namespace

std::vector<uint8_t> NalTypes(std::span<const uint8_t> access_unit) {
  std::vector<uint8_t> types;
  ForEachUnit(access_unit,
              [&](size_t begin, size_t) { types.push_back(access_unit[begin] & 0x1F); });
  return types;
}

bool HelperMessages::HealthInRange(const pb::HelperHealth& health) {
  uint32_t seen = 0;
  for (int fault : health.faults()) {
    if (fault < 1 || fault > 9) return false;
    uint32_t bit = 1u << fault;
    if (seen & bit) return false;
    seen |= bit;
  }
  return true;
}

bool HelperMessages::FormatInRange(const pb::VideoFormat& f) {
  auto side_ok = [](uint32_t v, int64_t max) {
    return v % 2 == 0 && v >= static_cast<uint32_t>(shared::EncodedSizeLimits::minSide) &&
           v <= static_cast<uint64_t>(max);
  };
  return f.codec() == pb::VIDEO_CODEC_H264 &&
         side_ok(f.width(), shared::EncodedSizeLimits::maxWidth) &&
         side_ok(f.height(), shared::EncodedSizeLimits::maxHeight) && f.encoder() >= 0 &&
         f.encoder() <= 2;
}

bool HelperMessages::FrameInRange(const pb::VideoFrame& frame) {
  const std::string& bytes = frame.access_unit();
  std::span<const uint8_t> au(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  bool any = false, idr = false;
  ForEachUnit(au, [&](size_t begin, size_t) {
    any = true;
    if ((au[begin] & 0x1F) == 5) idr = true;
  });
  return any && frame.keyframe() == idr;
}

bool HelperMessages::DesktopInRange(const pb::DesktopChanged& d) {
  return d.desktop() >= 1 && d.desktop() <= 4 && d.sequence() != 0;
}

bool HelperMessages::InRange(const pb::HelperToService& m) {
  switch (m.message_case()) {
    case pb::HelperToService::kHealth:
      return HealthInRange(m.health());
    case pb::HelperToService::kDesktopChanged:
      return DesktopInRange(m.desktop_changed());
    case pb::HelperToService::kVideoFormat:
      return FormatInRange(m.video_format());
    case pb::HelperToService::kVideoFrame:
      return FrameInRange(m.video_frame());
    case pb::HelperToService::kUserStoppedSharing:
      return true;
    case pb::HelperToService::kHello:
    case pb::HelperToService::MESSAGE_NOT_SET:
      return false;
  }
  return false;
}

}  // namespace trd::daemon::ipc
