// Audit events: the security-relevant things the daemon does or sees, each an immutable
// record of one of eighteen types. Sources create them and hand them to the audit trail,
// which numbers each one it keeps and writes it as one JSON record (audit_event_format.h).
//
// Events compare by value: the same type and equal fields.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "Ipc/local_ipc.pb.h"
#include "daemon/host/agent_version.h"
#include "daemon/remote/console_users.h"
#include "daemon/sessions/session_operations.h"

namespace trd::daemon::support {

namespace pb = ::tovanremotedesktop::ipc::v1;
using sessions::AllowedOperations;
using sessions::ClipboardOutcome;
using sessions::CtrlAltDelOutcome;
using sessions::SessionDecline;
using sessions::SessionEndReason;
using UtcTime = std::chrono::system_clock::time_point;

enum class ClipboardDirection : int32_t { ToViewer = 0, FromViewer = 1 };
std::string_view MemberName(ClipboardDirection value);

// A moment with the UTC offset in force where it was taken.
struct AuditTime {
  UtcTime Instant;
  std::chrono::seconds Offset{0};
  friend bool operator==(const AuditTime&, const AuditTime&) = default;
};

// The running daemon's version.
struct AgentStarted {
  host::AgentVersion Version;
  friend bool operator==(const AgentStarted&, const AgentStarted&) = default;
};

// A viewer session was admitted with these operations.
struct SessionStarted {
  std::string SessionId;
  std::string ViewerId;
  AllowedOperations Operations = AllowedOperations::None;
  friend bool operator==(const SessionStarted&, const SessionStarted&) = default;
};

struct SessionDeclined {
  std::string SessionId;
  std::string ViewerId;
  SessionDecline Reason = SessionDecline::NoView;
  friend bool operator==(const SessionDeclined&, const SessionDeclined&) = default;
};

// The session was bound to a signed-in account.
struct SessionBound {
  std::string SessionId;
  std::string AccountSid;
  friend bool operator==(const SessionBound&, const SessionBound&) = default;
};

// Once per session.
struct SessionEnded {
  std::string SessionId;
  SessionEndReason Reason = SessionEndReason::Declined;
  friend bool operator==(const SessionEnded&, const SessionEnded&) = default;
};

// The agent reported a desktop change while at least one session was registered.
struct ConsoleViewChanged {
  pb::InputDesktop Desktop = pb::INPUT_DESKTOP_UNSPECIFIED;
  remote::ConsoleOwnerKind Owner = remote::ConsoleOwnerKind::Unknown;
  std::optional<bool> ScreenLocked;
  friend bool operator==(const ConsoleViewChanged&, const ConsoleViewChanged&) = default;
};

struct CtrlAltDelPressed {
  std::string SessionId;
  CtrlAltDelOutcome Outcome = CtrlAltDelOutcome::Unspecified;
  friend bool operator==(const CtrlAltDelPressed&, const CtrlAltDelPressed&) = default;
};

// Clipboard text crossed, or tried to; `Bytes` is its size in UTF-8.
struct ClipboardCrossed {
  std::string SessionId;
  ClipboardDirection Direction = ClipboardDirection::ToViewer;
  int32_t Bytes = 0;
  ClipboardOutcome Outcome = ClipboardOutcome::Sent;
  friend bool operator==(const ClipboardCrossed&, const ClipboardCrossed&) = default;
};

// The person at the machine pressed Stop; new sessions are refused until `BlockedUntil`.
struct LocalStopPressed {
  std::string AccountSid;
  int32_t SessionsEnded = 0;
  UtcTime BlockedUntil;
  friend bool operator==(const LocalStopPressed&, const LocalStopPressed&) = default;
};

struct LocalCloseChosen {
  std::string AccountSid;
  int32_t SessionsEnded = 0;
  friend bool operator==(const LocalCloseChosen&, const LocalCloseChosen&) = default;
};

struct LocalReopenChosen {
  std::string AccountSid;
  friend bool operator==(const LocalReopenChosen&, const LocalReopenChosen&) = default;
};

struct LocalUninstallRequested {
  std::string AccountSid;
  friend bool operator==(const LocalUninstallRequested&, const LocalUninstallRequested&) = default;
};

// The machine was enrolled; `Replaced`: an earlier credential was replaced.
struct DeviceEnrolled {
  std::string AccountSid;
  std::optional<std::string> HostId;
  std::optional<std::string> SiteId;
  bool Replaced = false;
  std::optional<std::string> AccessKeyId;
  friend bool operator==(const DeviceEnrolled&, const DeviceEnrolled&) = default;
};

// `KeyId` names the key when there is one (none: the key was removed).
struct AccessKeyChanged {
  std::string AccountSid;
  std::optional<std::string> KeyId;
  friend bool operator==(const AccessKeyChanged&, const AccessKeyChanged&) = default;
};

struct DeviceRemoved {
  friend bool operator==(const DeviceRemoved&, const DeviceRemoved&) = default;
};

// The outcome of the last update, recorded once.
struct UpdateFinished {
  pb::UpdateOutcome Outcome = pb::UPDATE_OUTCOME_UNSPECIFIED;
  host::AgentVersion Version;
  UtcTime FinishedAt;
  friend bool operator==(const UpdateFinished&, const UpdateFinished&) = default;
};

// Events lost (dropped or shed) since `Since`; written by the trail itself.
struct EventsDropped {
  int32_t Count = 0;
  UtcTime Since;
  friend bool operator==(const EventsDropped&, const EventsDropped&) = default;
};

// Events of one kind (and session) refused by the rate limit since `Since`; `Event` is the
// JSON type name of that kind.
struct EventsLimited {
  std::string Event;
  std::optional<std::string> SessionId;
  int32_t Count = 0;
  UtcTime Since;
  friend bool operator==(const EventsLimited&, const EventsLimited&) = default;
};

using AuditEvent =
    std::variant<AgentStarted, SessionStarted, SessionDeclined, SessionBound, SessionEnded,
                 ConsoleViewChanged, CtrlAltDelPressed, ClipboardCrossed, LocalStopPressed,
                 LocalCloseChosen, LocalReopenChosen, LocalUninstallRequested, DeviceEnrolled,
                 AccessKeyChanged, DeviceRemoved, UpdateFinished, EventsDropped, EventsLimited>;

// The event's JSON type name: "agentStarted", "ctrlAltDel", "clipboard", "localStop", ...
std::string_view TypeName(const AuditEvent& event);

}  // namespace trd::daemon::support
