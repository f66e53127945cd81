#include "ipc/shared_limits.h"

#include "Ipc/local_ipc.pb.h"
#include "ipc/utf.h"

namespace trd::ipc {

using tovanremotedesktop::ipc::v1::ServiceToHelper;

namespace {

bool WheelFits(int32_t delta) {
  // The most negative value has no positive counterpart and is out of range.
  return delta >= -InputLimits::maxWheelDelta && delta <= InputLimits::maxWheelDelta;
}

}  // namespace

bool InputLimits::IsValid(const ServiceToHelper& message) {
  switch (message.message_case()) {
    case ServiceToHelper::kPointerMove:
      return message.pointer_move().x() <= maxPointerPosition &&
             message.pointer_move().y() <= maxPointerPosition;
    case ServiceToHelper::kPointerButton:
      return message.pointer_button().button() >= 1 && message.pointer_button().button() <= 5;
    case ServiceToHelper::kPointerWheel:
      return WheelFits(message.pointer_wheel().delta_x()) &&
             WheelFits(message.pointer_wheel().delta_y());
    case ServiceToHelper::kKeyInput:
      return message.key_input().scan_code() >= minScanCode &&
             message.key_input().scan_code() <= maxScanCode;
    case ServiceToHelper::kTextInput:
      return static_cast<int64_t>(Utf16Length(message.text_input().text())) <= maxTextLength;
    default:
      return false;
  }
}

}  // namespace trd::ipc
