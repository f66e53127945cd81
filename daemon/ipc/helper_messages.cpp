#include "daemon/ipc/helper_messages.h"

#include <algorithm>

#include "ipc/h264.h"
#include "ipc/shared_limits.h"

namespace trd::daemon::ipc {
using trd::ipc::EncodedSizeLimits;
namespace H264 = trd::ipc::H264;

std::vector<uint8_t> NalTypes(std::span<const uint8_t> access_unit) {
  return H264::nalTypes(access_unit);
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
    return v % 2 == 0 && v >= static_cast<uint32_t>(EncodedSizeLimits::minSide) &&
           v <= static_cast<uint64_t>(max);
  };
  return f.codec() == pb::VIDEO_CODEC_H264 && side_ok(f.width(), EncodedSizeLimits::maxWidth) &&
         side_ok(f.height(), EncodedSizeLimits::maxHeight) && f.encoder() >= 0 && f.encoder() <= 2;
}

bool HelperMessages::FrameInRange(const pb::VideoFrame& frame) {
  const std::vector<uint8_t> types = H264::nalTypes(frame.access_unit());
  const bool idr = std::find(types.begin(), types.end(), H264::idrSlice) != types.end();
  return !types.empty() && frame.keyframe() == idr;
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
