#include "agent/shared/input_mapping.h"

#include <algorithm>
#include <limits>

#include "ipc/shared_limits.h"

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

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes the scalar at `i` and moves `i` past it. An ill-formed sequence gives
// U+FFFD and consumes its longest valid prefix (at least one byte).
char32_t NextScalar(std::string_view text, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  int length = 0;
  char32_t scalar = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    scalar = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    scalar = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    scalar = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    ++i;
    return kReplacement;
  }
  ++i;
  for (int k = 1; k < length; ++k) {
    if (i >= text.size()) return kReplacement;
    const unsigned char next = byte(i);
    if (next < low || next > high) return kReplacement;
    low = 0x80;
    high = 0xBF;
    scalar = (scalar << 6) | (next & 0x3F);
    ++i;
  }
  return scalar;
}

std::string Utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// General category Cc: the C0 controls, DEL and the C1 controls.
bool IsControl(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::vector<TextStep> steps(std::string_view text) {
  std::vector<TextStep> out;
  bool after_carriage_return = false;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = NextScalar(text, i);
    const bool skip_line_feed = c == U'\n' && after_carriage_return;
    after_carriage_return = c == U'\r';
    if (skip_line_feed) continue;
    if (c == U'\t') {
      out.push_back(TextStep::tabKey());
    } else if (c == U'\n' || c == U'\r') {
      out.push_back(TextStep::returnKey());
    } else if (!IsControl(c)) {
      out.push_back(TextStep::unicode(Utf8(c)));
    }
  }
  return out;
}

}  // namespace TextPlan

}  // namespace trd::agent::shared
