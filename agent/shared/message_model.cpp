#include "agent/shared/message_model.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace trd::agent::shared {

std::string_view Name(MouseButton button) {
  switch (button) {
    case MouseButton::left:
      return "left";
    case MouseButton::right:
      return "right";
    case MouseButton::middle:
      return "middle";
    case MouseButton::back:
      return "back";
    case MouseButton::forward:
      return "forward";
  }
  return "?";
}

std::string_view Name(InputDesktop desktop) {
  switch (desktop) {
    case InputDesktop::userSession:
      return "userSession";
    case InputDesktop::loginWindow:
      return "loginWindow";
  }
  return "?";
}

std::string_view Name(HelperGrant grant) {
  switch (grant) {
    case HelperGrant::screenRecording:
      return "screenRecording";
    case HelperGrant::accessibility:
      return "accessibility";
    case HelperGrant::remoteDesktop:
      return "remoteDesktop";
  }
  return "?";
}

std::string_view Name(HelperFault fault) {
  switch (fault) {
    case HelperFault::noH264Encoder:
      return "noH264Encoder";
    case HelperFault::captureUnavailable:
      return "captureUnavailable";
    case HelperFault::screenRecordingDenied:
      return "screenRecordingDenied";
    case HelperFault::accessibilityDenied:
      return "accessibilityDenied";
    case HelperFault::remoteDesktopDenied:
      return "remoteDesktopDenied";
    case HelperFault::grantsNeedRestart:
      return "grantsNeedRestart";
    case HelperFault::remoteDesktopUnknown:
      return "remoteDesktopUnknown";
  }
  return "?";
}

bool CanonicallyEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) return false;
  const icu::UnicodeString ua = icu::UnicodeString::fromUTF8(icu::StringPiece(a.data(), a.size()));
  const icu::UnicodeString ub = icu::UnicodeString::fromUTF8(icu::StringPiece(b.data(), b.size()));
  const icu::UnicodeString na = nfd->normalize(ua, status);
  const icu::UnicodeString nb = nfd->normalize(ub, status);
  return U_SUCCESS(status) && na == nb;
}

InputEvent InputEvent::withoutCapsLock() const {
  if (const auto* k = std::get_if<KeyWithCapsLock>(&value)) return key(k->key, k->pressed);
  return *this;
}

}  // namespace trd::agent::shared
