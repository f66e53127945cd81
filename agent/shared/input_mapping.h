// Pure mappings from the daemon's device-independent input to what the
// system-event injector posts: screen points, pixel scroll amounts and typing
// steps, plus the tag the agent stamps into every event it posts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace trd::agent::shared {

// A point in global display coordinates, in points.
struct ScreenPoint {
  double x = 0;
  double y = 0;
  friend bool operator==(const ScreenPoint&, const ScreenPoint&) = default;
};

// A rectangle in global display coordinates: origin plus size.
struct ScreenRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

// A scroll amount in pixels.
struct ScrollDelta {
  std::int32_t vertical = 0;
  std::int32_t horizontal = 0;
  friend bool operator==(const ScrollDelta&, const ScrollDelta&) = default;
};

namespace PointerMapping {
// Maps x and y in 0 to 65535 onto `rect`: 0 is the left (top) edge and 65535
// the last pixel, origin + side - 1. Larger values count as 65535.
ScreenPoint point(std::uint32_t x, std::uint32_t y, const ScreenRect& rect);
}  // namespace PointerMapping

// Turns wheel units into pixels, one notch (120 units) being 40 pixels, and
// carries what has not yet made a whole pixel over to the next call.
class WheelMapping {
 public:
  static constexpr std::int64_t wheelDelta = 120;
  static constexpr std::int64_t pixelsPerNotch = 40;

  // The horizontal direction is inverted.
  ScrollDelta scroll(std::int32_t deltaX, std::int32_t deltaY);

  // Rests in 1/120 pixel.
  std::int64_t verticalRest() const { return verticalRest_; }
  std::int64_t horizontalRest() const { return horizontalRest_; }

  friend bool operator==(const WheelMapping&, const WheelMapping&) = default;

 private:
  std::int64_t verticalRest_ = 0;
  std::int64_t horizontalRest_ = 0;
};

// One typing step: a single Unicode scalar (as UTF-8), or the Return or Tab key.
struct TextStep {
  struct Unicode {
    std::string text;
    friend bool operator==(const Unicode&, const Unicode&) = default;
  };
  struct ReturnKey {
    friend bool operator==(const ReturnKey&, const ReturnKey&) = default;
  };
  struct TabKey {
    friend bool operator==(const TabKey&, const TabKey&) = default;
  };
  using Value = std::variant<Unicode, ReturnKey, TabKey>;

  Value value;

  static TextStep unicode(std::string scalar) { return {Unicode{std::move(scalar)}}; }
  static TextStep returnKey() { return {ReturnKey{}}; }
  static TextStep tabKey() { return {TabKey{}}; }

  template <class T>
  const T* as() const {
    return std::get_if<T>(&value);
  }

  friend bool operator==(const TextStep&, const TextStep&) = default;
};

namespace TextPlan {
// The typing steps of a UTF-8 text: CR LF is one Return, CR and LF each a
// Return, Tab a Tab, other control characters (Cc) dropped, every other scalar
// a step of its own. Ill-formed UTF-8 sequences type as U+FFFD.
std::vector<TextStep> steps(std::string_view text);
}  // namespace TextPlan

// The tag written into the event-source user-data field of every event the
// agent posts; the indicator recognises injected input by it.
struct SyntheticInputMarker {
  SyntheticInputMarker() = delete;
  static constexpr std::int64_t value = 0x5452'4448'4C50'0001;  // "TRDHLP" and a version
};

}  // namespace trd::agent::shared
