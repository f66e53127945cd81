#include "agent/shared/input_mapping.h"

#include <algorithm>
#include <limits>

#include "ipc/shared_limits.h"
#include "ipc/utf.h"

namespace trd::agent::shared {

namespace PointerMapping {

namespace {

double Axis(std::uint32_t v, double origin, double side) {
  const std::uint32_t limited = std::min(v, ipc::InputLimits::maxPointerPosition);
  const double fraction =
      static_cast<double>(limited) / static_cast<double>(ipc::InputLimits::maxPointerPosition);
  const double span = side - 1 > 0 ? side - 1 : 0;
  return origin + fraction * span;
}

}  // namespace

ScreenPoint point(std::uint32_t x, std::uint32_t y, const ScreenRect& rect) {
  return {Axis(x, rect.x, rect.width), Axis(y, rect.y, rect.height)};
}

}  // namespace PointerMapping

namespace {

std::int32_t Clamp32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

ScrollDelta WheelMapping::scroll(std::int32_t deltaX, std::int32_t deltaY) {
  const std::int64_t v = verticalRest_ + static_cast<std::int64_t>(deltaY) * pixelsPerNotch;
  const std::int64_t vertical = v / wheelDelta;  // truncates toward zero
  verticalRest_ = v - vertical * wheelDelta;
  const std::int64_t h = horizontalRest_ - static_cast<std::int64_t>(deltaX) * pixelsPerNotch;
  const std::int64_t horizontal = h / wheelDelta;
  horizontalRest_ = h - horizontal * wheelDelta;
  return ScrollDelta{Clamp32(vertical), Clamp32(horizontal)};
}

namespace TextPlan {

std::vector<TextStep> steps(std::string_view text) {
  std::vector<TextStep> out;
  bool after_carriage_return = false;
  for (std::size_t i = 0; i < text.size();) {
    const ipc::Utf8Char scalar = ipc::DecodeUtf8At(text, i);
    i += scalar.length;
    const char32_t c = scalar.code;
    const bool skip_line_feed = c == U'\n' && after_carriage_return;
    after_carriage_return = c == U'\r';
    if (skip_line_feed) continue;
    if (c == U'\t') {
      out.push_back(TextStep::tabKey());
    } else if (c == U'\n' || c == U'\r') {
      out.push_back(TextStep::returnKey());
    } else if (!ipc::IsControl(c)) {
      std::string one;
      ipc::AppendUtf8(one, c);
      out.push_back(TextStep::unicode(std::move(one)));
    }
  }
  return out;
}

}  // namespace TextPlan

}  // namespace trd::agent::shared
