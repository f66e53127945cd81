#include "indicator/helper_input_mark.h"

#include "platform/input/xtest_devices.h"

namespace trd::indicator {

std::optional<HelperInputKind> HelperInputMark::kind(platform::ui::SystemEventType type) {
  using T = platform::ui::SystemEventType;
  switch (type) {
    case T::leftMouseDown:
    case T::rightMouseDown:
    case T::otherMouseDown:
      return HelperInputKind::press;
    case T::leftMouseUp:
    case T::rightMouseUp:
    case T::leftMouseDragged:
    case T::rightMouseDragged:
    case T::otherMouseUp:
    case T::otherMouseDragged:
      return HelperInputKind::follow;
    case T::mouseMoved:
      return HelperInputKind::move;
    case T::scrollWheel:
      return HelperInputKind::scroll;
    case T::keyDown:
    case T::keyUp:
    case T::flagsChanged:
      return HelperInputKind::key;
    case T::other:
      break;
  }
  return std::nullopt;
}

bool HelperInputMark::isHelperInput(const platform::ui::SystemEvent& event) {
  return kind(event.type).has_value() && platform::input::IsCoreXTestDevice(event.sourceDevice);
}

}  // namespace trd::indicator
