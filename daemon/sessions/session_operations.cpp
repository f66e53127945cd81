#include "daemon/sessions/session_operations.h"

#include <utility>

namespace trd::daemon::sessions {

std::vector<std::string_view> OperationWireNames(AllowedOperations operations) {
  std::vector<std::string_view> names;
  if (HasFlag(operations, AllowedOperations::View)) names.push_back("view");
  if (HasFlag(operations, AllowedOperations::Control)) names.push_back("control");
  if (HasFlag(operations, AllowedOperations::Clipboard)) names.push_back("clipboard");
  if (HasFlag(operations, AllowedOperations::CtrlAltDel)) names.push_back("ctrlAltDel");
  return names;
}

std::string LogText(AllowedOperations operations) {
  static constexpr std::pair<AllowedOperations, std::string_view> kFlags[] = {
      {AllowedOperations::View, "View"},
      {AllowedOperations::Control, "Control"},
      {AllowedOperations::Clipboard, "Clipboard"},
      {AllowedOperations::CtrlAltDel, "CtrlAltDel"}};
  std::string text;
  for (const auto& [flag, name] : kFlags) {
    if (!HasFlag(operations, flag)) continue;
    if (!text.empty()) text += ", ";
    text += name;
  }
  return text.empty() ? "None" : text;
}

std::string_view MemberName(SessionDecline value) {
  static constexpr std::string_view kNames[] = {
      "NoView",         "HelperNotRunning", "CaptureNotWorking", "AccountNotSettled",
      "LocallyStopped", "LocallyClosed",    "Updating",          "AuditUnavailable",
      "Busy",           "AccessKeyRefused", "AccessKeyShown"};
  const auto i = static_cast<int32_t>(value);
  return i >= 0 && i < int32_t(std::size(kNames)) ? kNames[i] : std::string_view();
}

std::string_view MemberName(SessionEndReason value) {
  static constexpr std::string_view kNames[] = {
      "Declined",   "TimedOut",          "ConnectionFailed", "ViewerLeft", "LocalStop",
      "LocalClose", "RelayDisconnected", "Removed",          "Update",     "Revoked",
      "Expired",    "AccessKeyRefused",  "AccessKeyShown"};
  const auto i = static_cast<int32_t>(value);
  return i >= 0 && i < int32_t(std::size(kNames)) ? kNames[i] : std::string_view();
}

std::string_view MemberName(CtrlAltDelOutcome value) {
  static constexpr std::string_view kNames[] = {
      "Unspecified", "Unavailable", "Shown", "Unobservable", "NoEffect", "Busy", "NotNow"};
  const auto i = static_cast<int32_t>(value);
  return i >= 0 && i < int32_t(std::size(kNames)) ? kNames[i] : std::string_view();
}

std::string_view MemberName(ClipboardOutcome value) {
  static constexpr std::string_view kNames[] = {"Sent", "NotAllowed", "NotNow", "TooLarge"};
  const auto i = static_cast<int32_t>(value);
  return i >= 0 && i < int32_t(std::size(kNames)) ? kNames[i] : std::string_view();
}

std::optional<SessionEndNotice> SessionEndNotices::ForViewer(SessionEndReason reason) {
  switch (reason) {
    case SessionEndReason::LocalStop:
      return SessionEndNotice::LocalStop;
    case SessionEndReason::LocalClose:
      return SessionEndNotice::LocalClose;
    case SessionEndReason::RelayDisconnected:
      return SessionEndNotice::RelayLost;
    case SessionEndReason::Removed:
      return SessionEndNotice::ServiceStopping;
    case SessionEndReason::Update:
      return SessionEndNotice::Update;
    case SessionEndReason::Revoked:
      return SessionEndNotice::Revoked;
    case SessionEndReason::AccessKeyShown:
      return SessionEndNotice::Error;
    default:
      return std::nullopt;
  }
}

std::string_view LogName(ConsoleOwnerKind kind) {
  switch (kind) {
    case ConsoleOwnerKind::Unknown:
      return "Unknown";
    case ConsoleOwnerKind::Nobody:
      return "Nobody";
    case ConsoleOwnerKind::SignedIn:
      return "SignedIn";
  }
  return "Unknown";
}

}  // namespace trd::daemon::sessions
