#include "daemon/sessions/input_limits.h"

#include <cstdlib>

#include "ipc/utf.h"

namespace trd::daemon::sessions {

using tovanremotedesktop::ipc::v1::ServiceToHelper;

namespace {
bool WheelOk(int32_t delta) {
  // The most negative value has no positive counterpart and is out of range.
  return delta >= -InputLimits::kMaxWheel && delta <= InputLimits::kMaxWheel;
}
}  // namespace

bool InputLimits::IsValid(const ServiceToHelper& message) {
  switch (message.message_case()) {
    case ServiceToHelper::kPointerMove:
      return message.pointer_move().x() <= kMaxPosition &&
             message.pointer_move().y() <= kMaxPosition;
    case ServiceToHelper::kPointerButton:
      return message.pointer_button().button() >= 1 && message.pointer_button().button() <= 5;
    case ServiceToHelper::kPointerWheel:
      return WheelOk(message.pointer_wheel().delta_x()) &&
             WheelOk(message.pointer_wheel().delta_y());
    case ServiceToHelper::kKeyInput:
      return message.key_input().scan_code() >= 1 &&
             message.key_input().scan_code() <= kMaxScanCode;
    case ServiceToHelper::kTextInput:
      return trd::ipc::Utf16Length(message.text_input().text()) <= kMaxTextUnits;
    default:
      return false;
  }
}

}  // namespace trd::daemon::sessions
