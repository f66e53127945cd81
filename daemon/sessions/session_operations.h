#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trd::daemon::sessions {

// What a viewer session may do (flags).
enum class AllowedOperations : uint32_t {
  None = 0,
  View = 1,
  Control = 2,
  Clipboard = 4,
  CtrlAltDel = 8,
};

constexpr AllowedOperations operator|(AllowedOperations a, AllowedOperations b) {
  return static_cast<AllowedOperations>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}
constexpr AllowedOperations operator&(AllowedOperations a, AllowedOperations b) {
  return static_cast<AllowedOperations>(static_cast<uint32_t>(a) & static_cast<uint32_t>(b));
}
constexpr AllowedOperations operator~(AllowedOperations a) {
  return static_cast<AllowedOperations>(~static_cast<uint32_t>(a) & 0xF);
}
constexpr bool HasFlag(AllowedOperations set, AllowedOperations flag) {
  return (set & flag) == flag && flag != AllowedOperations::None;
}

// The wire names of the flags held, in the order view, control, clipboard,
// ctrlAltDel.
std::vector<std::string_view> OperationWireNames(AllowedOperations operations);
// The flag names for logs: "View, Control"; "None" for no flag.
std::string LogText(AllowedOperations operations);

// Why a request is declined.
enum class SessionDecline : int32_t {
  NoView = 0,
  HelperNotRunning = 1,
  CaptureNotWorking = 2,
  AccountNotSettled = 3,
  LocallyStopped = 4,
  LocallyClosed = 5,
  Updating = 6,
  AuditUnavailable = 7,
  Busy = 8,
  AccessKeyRefused = 9,
  AccessKeyShown = 10,
};

// Why a session ended.
enum class SessionEndReason : int32_t {
  Declined = 0,
  TimedOut = 1,
  ConnectionFailed = 2,
  ViewerLeft = 3,
  LocalStop = 4,
  LocalClose = 5,
  RelayDisconnected = 6,
  Removed = 7,
  Update = 8,
  Revoked = 9,
  Expired = 10,
  AccessKeyRefused = 11,
  AccessKeyShown = 12,
};

// The reason a viewer is told in "sessionEnded".
enum class SessionEndNotice : int32_t {
  LocalStop = 0,
  LocalClose = 1,
  Update = 2,
  Revoked = 3,
  ServiceStopping = 4,
  RelayLost = 5,
  Error = 6,
};

// What came of a viewer's Ctrl+Alt+Del request; Unspecified is never told.
enum class CtrlAltDelOutcome : int32_t {
  Unspecified = 0,
  Unavailable = 1,
  Shown = 2,
  Unobservable = 3,
  NoEffect = 4,
  Busy = 5,
  NotNow = 6,
};

// What came of clipboard text offered to cross between a viewer and the machine.
enum class ClipboardOutcome : int32_t {
  Sent = 0,
  NotAllowed = 1,
  NotNow = 2,
  TooLarge = 3,
};

// Member names as they stand ("NoView", "LocalStop"); the audit trail writes
// them with the first letter in lower case. Empty for a value outside the enum.
std::string_view MemberName(SessionDecline value);
std::string_view MemberName(SessionEndReason value);
std::string_view MemberName(CtrlAltDelOutcome value);
std::string_view MemberName(ClipboardOutcome value);

class SessionEndNotices {
 public:
  // The notice the viewer gets for a reason, or none (no "sessionEnded").
  static std::optional<SessionEndNotice> ForViewer(SessionEndReason reason);
};

// Who owns the console, as the agent reports it.
enum class ConsoleOwnerKind : int32_t { Unknown = 0, Nobody = 1, SignedIn = 2 };
// "Unknown", "Nobody", "SignedIn".
std::string_view LogName(ConsoleOwnerKind kind);

}  // namespace trd::daemon::sessions
