#include "agent/shared/capture_grants.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ipc/shared_limits.h"

namespace trd::agent::shared {

namespace CaptureFrameRate {

std::int64_t clamped(std::int64_t rate) {
  return std::clamp<std::int64_t>(rate, ipc::VideoSettingsLimits::minFrameRate,
                                  ipc::VideoSettingsLimits::maxFrameRate);
}

}  // namespace CaptureFrameRate

bool FreshGrantsReading::needsRestart(bool ownScreenRecording) const {
  if (screenRecording == true && !ownScreenRecording) return true;
  return remoteDesktop == true && remoteDesktopAtStart == false;
}

bool CaptureGrants::permitCapture() const {
  return screenRecording && remoteDesktop != RemoteDesktopConsent::denied;
}

std::set<HelperFault> CaptureGrants::faults() const {
  std::set<HelperFault> out;
  if (!screenRecording) out.insert(HelperFault::screenRecordingDenied);
  if (!accessibility) out.insert(HelperFault::accessibilityDenied);
  if (fresh) {
    if (!fresh->remoteDesktopAtStart) {
      out.insert(HelperFault::remoteDesktopUnknown);
    } else if (fresh->remoteDesktop == false) {
      out.insert(HelperFault::remoteDesktopDenied);
    }
    if (fresh->needsRestart(screenRecording)) out.insert(HelperFault::grantsNeedRestart);
  }
  return out;
}

namespace EncodedSize {

namespace {

constexpr std::int64_t kMaxSide = std::numeric_limits<std::uint32_t>::max();

bool InRange(PixelSize size) {
  return size.width >= ipc::EncodedSizeLimits::minSide &&
         size.height >= ipc::EncodedSizeLimits::minSide && size.width <= kMaxSide &&
         size.height <= kMaxSide;
}

std::int64_t EvenAtLeastTwo(std::uint64_t v) {
  return std::max<std::int64_t>(static_cast<std::int64_t>(v & ~std::uint64_t{1}),
                                ipc::EncodedSizeLimits::minSide);
}

// The other side scaled to the bound one, in double precision, truncated, at least 2.
std::int64_t ScaledSide(std::int64_t side, std::int64_t bound_other, std::int64_t other) {
  const double scaled =
      static_cast<double>(side) * static_cast<double>(bound_other) / static_cast<double>(other);
  return std::max<std::int64_t>(static_cast<std::int64_t>(std::trunc(scaled)),
                                ipc::EncodedSizeLimits::minSide);
}

}  // namespace

std::optional<PixelSize> fitting(PixelSize size) {
  if (!InRange(size)) return std::nullopt;
  const auto w = static_cast<std::uint64_t>(size.width);
  const auto h = static_cast<std::uint64_t>(size.height);
  constexpr auto max_w = static_cast<std::uint64_t>(ipc::EncodedSizeLimits::maxWidth);
  constexpr auto max_h = static_cast<std::uint64_t>(ipc::EncodedSizeLimits::maxHeight);
  if (w <= max_w && h <= max_h) {
    return PixelSize{static_cast<std::int64_t>(w & ~std::uint64_t{1}),
                     static_cast<std::int64_t>(h & ~std::uint64_t{1})};
  }
  if (w * max_h < h * max_w) {
    return PixelSize{EvenAtLeastTwo(w * max_h / h), ipc::EncodedSizeLimits::maxHeight};
  }
  return PixelSize{ipc::EncodedSizeLimits::maxWidth, EvenAtLeastTwo(h * max_w / w)};
}

std::optional<PixelSize> streamed(PixelSize size) {
  if (!InRange(size)) return std::nullopt;
  constexpr std::int64_t long_side = ipc::EncodedSizeLimits::maxStreamedLongSide;
  PixelSize scaled = size;
  if (size.width > long_side && size.width >= size.height) {
    scaled = {long_side, ScaledSide(size.height, long_side, size.width)};
  } else if (size.height > size.width && size.height > long_side) {
    scaled = {ScaledSide(size.width, long_side, size.height), long_side};
  }
  return fitting(scaled);
}

}  // namespace EncodedSize

bool StaticFrameRepeat::isDue(UptimeInstant lastFrameAt, UptimeInstant now) const {
  return duration(now, lastFrameAt) >= wait_;
}

UptimeInstant StaticFrameRepeat::nextCheck(UptimeInstant after) const {
  return adding(after, wait_);
}

}  // namespace trd::agent::shared
