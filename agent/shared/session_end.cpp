#include "agent/shared/session_end.h"

#include <algorithm>

namespace trd::agent::shared {

std::optional<HelperExitCode> HelperExitCodeFromRaw(int32_t raw) {
  if (raw < 0 || raw > 7) return std::nullopt;
  return static_cast<HelperExitCode>(raw);
}

HelperExitCode ExitCode(SessionEnd end) {
  switch (end) {
    case SessionEnd::closed:
    case SessionEnd::refused:
      return HelperExitCode::serviceClosed;
    case SessionEnd::versionMismatch:
      return HelperExitCode::versionMismatch;
    case SessionEnd::protocolViolation:
      return HelperExitCode::protocolViolation;
    case SessionEnd::disconnected:
      return HelperExitCode::disconnected;
    case SessionEnd::noService:
      return HelperExitCode::noService;
    case SessionEnd::accessDenied:
      return HelperExitCode::accessDenied;
    case SessionEnd::untrustedServer:
      return HelperExitCode::untrustedServer;
  }
  return HelperExitCode::disconnected;
}

std::string_view Name(SessionEnd end) {
  switch (end) {
    case SessionEnd::closed:
      return "closed";
    case SessionEnd::refused:
      return "refused";
    case SessionEnd::versionMismatch:
      return "versionMismatch";
    case SessionEnd::protocolViolation:
      return "protocolViolation";
    case SessionEnd::disconnected:
      return "disconnected";
    case SessionEnd::noService:
      return "noService";
    case SessionEnd::accessDenied:
      return "accessDenied";
    case SessionEnd::untrustedServer:
      return "untrustedServer";
  }
  return "?";
}

std::chrono::nanoseconds ReconnectBackoff::next(std::chrono::nanoseconds lasted) {
  std::chrono::nanoseconds delay = firstDelay;
  if (lasted < sessionThatRan) {
    const int64_t n = failures_;
    failures_ = n + 1;
    for (int64_t i = 0; i < n && delay < maxDelay; ++i) delay = delay * 2;
  } else {
    failures_ = 1;
  }
  return std::min(delay, maxDelay);
}

}  // namespace trd::agent::shared
