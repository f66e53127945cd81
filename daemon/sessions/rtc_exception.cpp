#include "daemon/sessions/rtc_exception.h"

#include <fmt/format.h>

#include "daemon/sessions/rtc_events.h"
#include "daemon/sessions/rtc_log.h"

namespace trd::daemon::sessions {

std::string_view RtcException::Describe(int code) {
  switch (code) {
    case kInvalidArgument:
      return "invalid argument";
    case kRuntimeError:
      return "runtime error";
    case kNotAvailable:
      return "not available";
    case kBufferTooSmall:
      return "buffer too small";
    default:
      return "unknown error";
  }
}

RtcException::RtcException(std::string_view call, int code)
    : std::runtime_error(fmt::format("{} failed: {} ({}).", call, Describe(code), code)),
      code_(code) {}

RtcException::RtcException(const std::string& message) : std::runtime_error(message) {}

std::string_view LogName(RtcState state) {
  static constexpr std::string_view kNames[] = {"New",          "Connecting", "Connected",
                                                "Disconnected", "Failed",     "Closed"};
  const auto i = static_cast<int32_t>(state);
  return i >= 0 && i < int32_t(std::size(kNames)) ? kNames[i] : std::string_view();
}

const char* RtcStateName(RtcState state) {
  switch (state) {
    case RtcState::New:
      return "new";
    case RtcState::Connecting:
      return "connecting";
    case RtcState::Connected:
      return "connected";
    case RtcState::Disconnected:
      return "disconnected";
    case RtcState::Failed:
      return "failed";
    case RtcState::Closed:
      return "closed";
  }
  return "unknown";
}

NullRtcLog& NullRtcLog::Instance() {
  static NullRtcLog log;
  return log;
}

}  // namespace trd::daemon::sessions
