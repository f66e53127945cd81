// How a connection of the agent or the indicator to the daemon ends, the exit
// code each end gives the process, and the delay before connecting again.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "agent/shared/uptime.h"

namespace trd::agent::shared {

enum class HelperExitCode : int32_t {
  serviceClosed = 0,
  disconnected = 1,
  invalidArguments = 2,
  untrustedServer = 3,
  noService = 4,
  accessDenied = 5,
  versionMismatch = 6,
  protocolViolation = 7,
};

std::optional<HelperExitCode> HelperExitCodeFromRaw(int32_t raw);
constexpr int32_t RawValue(HelperExitCode code) { return static_cast<int32_t>(code); }

enum class SessionEnd {
  closed,
  refused,
  versionMismatch,
  protocolViolation,
  disconnected,
  noService,
  accessDenied,
  untrustedServer,
};

HelperExitCode ExitCode(SessionEnd end);
// The case name, as log lines write it.
std::string_view Name(SessionEnd end);

class ReconnectBackoff {
 public:
  static constexpr std::chrono::nanoseconds firstDelay = std::chrono::milliseconds(250);
  static constexpr std::chrono::nanoseconds maxDelay = std::chrono::seconds(2);
  static constexpr std::chrono::nanoseconds sessionThatRan = std::chrono::seconds(2);

  // Records an attempt that ran for `lasted` and returns the wait before the next.
  std::chrono::nanoseconds next(std::chrono::nanoseconds lasted);

  friend bool operator==(const ReconnectBackoff&, const ReconnectBackoff&) = default;

 private:
  int64_t failures_ = 0;
};

}  // namespace trd::agent::shared
