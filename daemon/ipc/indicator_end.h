// How an indicator connection ended, for the indicator supervisor and its log.
#pragma once

#include <cstdint>
#include <exception>
#include <string_view>

namespace trd::daemon::ipc {

enum class IndicatorEndReason : int32_t { Closed = 0, ProtocolViolation = 1, Disconnected = 2 };

inline std::string_view LogName(IndicatorEndReason reason) {
  switch (reason) {
    case IndicatorEndReason::Closed:
      return "Closed";
    case IndicatorEndReason::ProtocolViolation:
      return "ProtocolViolation";
    case IndicatorEndReason::Disconnected:
      return "Disconnected";
  }
  return "Closed";
}

struct IndicatorEnd {
  IndicatorEndReason Reason = IndicatorEndReason::Closed;
  std::exception_ptr Error;  // the failure behind the end, or none
};

}  // namespace trd::daemon::ipc
