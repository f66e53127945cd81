// What the daemon and the signalling relay say to each other: one JSON object per WebSocket
// text frame, its kind in the member "type".
//
// The relay sends seven kinds (welcome, request, answer, candidate, bye, disconnect,
// uninstall); `RelayFrame::Parse` reads one into a typed message, or says why it refuses it,
// and never fails. The daemon sends six (ready, declined, offer, candidate, ended, status);
// `RelayOutbound` writes them as compact JSON with a conservative escaping (everything outside
// printable ASCII, and " & ' + < > `, as \uXXXX) and refuses, with an argument error, a frame
// that would break the contract: those are programming errors of the caller, not conditions of
// the relay. Frames are at most 64 KiB in both directions.
//
// Text forms (`LogText`) keep SDPs, candidates, viewer names and addresses, device ids and
// tokens out.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "daemon/host/agent_version.h"
#include "daemon/remote/registration_contract.h"
#include "daemon/sessions/session_operations.h"

namespace trd::daemon::remote {

using sessions::AllowedOperations;

inline constexpr std::size_t kRelayFrameLimit = 65536;

// ---- wire reasons and states ----

enum class RelayDeclineReason : int32_t { Busy = 0, NotReady = 1, Blocked = 2 };
enum class RelayEndReason : int32_t {
  LocalStop = 0,
  AgentError = 1,
  AccountChanged = 2,
  AccessKeyRefused = 3
};
enum class RelayByeReason : int32_t { ViewerLeft = 0, Revoked = 1, Expired = 2 };
enum class RelayDisconnectReason : int32_t { Removed = 0 };
// Whether this machine can take a session, as the "status" frame tells the relay.
enum class RelayReadiness : int32_t {
  Ok = 0,
  Limited = 1,
  Error = 2,
  Unknown = 3,
  Updating = 4,
  Blocked = 5
};

// Wire names ("busy", "localStop", "viewerLeft", "ok"...); empty for a value outside the enum.
std::string_view WireName(RelayDeclineReason reason);
std::string_view WireName(RelayEndReason reason);
std::string_view WireName(RelayByeReason reason);
std::string_view WireName(RelayReadiness state);
// Member names ("Busy", "ViewerLeft"...), for logs.
std::string_view LogName(RelayDeclineReason reason);
std::string_view LogName(RelayEndReason reason);
std::string_view LogName(RelayByeReason reason);
std::string_view LogName(RelayDisconnectReason reason);
std::string_view LogName(RelayReadiness state);

// The wire name of one operation flag ("view", "control", "clipboard", "ctrlAltDel"); none or
// a combination is the out-of-range argument "one operation, not a combination" naming
// "operation".
std::string_view WireName(AllowedOperations operation);

// ---- the readiness report ----

// What one "status" frame says. Equal when every member is.
struct RelayReadinessReport {
  std::optional<std::string> Detail;  // Limited and Error only
  RelayReadiness State = RelayReadiness::Unknown;
  std::optional<host::AgentVersion> Version;  // Updating only
  std::optional<int> RetryAfter;              // Blocked only: whole seconds, 1 to 300

  static RelayReadinessReport Unknown() { return {}; }
  static RelayReadinessReport Updating(const host::AgentVersion& version) {
    return {std::nullopt, RelayReadiness::Updating, version, std::nullopt};
  }
  // The remaining time rounded up to whole seconds, at least 1, at most 300.
  static RelayReadinessReport Blocked(std::chrono::nanoseconds remaining);
  // Error with the detail "closedLocally".
  static RelayReadinessReport ClosedLocally() {
    return {"closedLocally", RelayReadiness::Error, std::nullopt, std::nullopt};
  }

  friend bool operator==(const RelayReadinessReport&, const RelayReadinessReport&) = default;
};

// ---- inbound ----

struct RelayWelcome {
  std::string DeviceId;
  int32_t HeartbeatSeconds = 0;  // 1 to 3600
  friend bool operator==(const RelayWelcome&, const RelayWelcome&) = default;
};

struct RelayRequest {
  std::string SessionId;
  std::string ViewerId;
  std::optional<std::string> Name;
  std::optional<std::string> Address;
  std::optional<std::vector<IceServer>> IceServers;  // none: the connection's own
  AllowedOperations Operations = AllowedOperations::None;
  friend bool operator==(const RelayRequest& a, const RelayRequest& b);
};

struct RelayAnswer {
  std::string SessionId;
  std::string Sdp;
  friend bool operator==(const RelayAnswer&, const RelayAnswer&) = default;
};

struct RelayCandidate {
  std::string SessionId;
  std::string Candidate;
  std::string Mid;
  friend bool operator==(const RelayCandidate&, const RelayCandidate&) = default;
};

struct RelayBye {
  std::string SessionId;
  RelayByeReason Reason = RelayByeReason::ViewerLeft;
  friend bool operator==(const RelayBye&, const RelayBye&) = default;
};

struct RelayDisconnect {
  RelayDisconnectReason Reason = RelayDisconnectReason::Removed;
  friend bool operator==(const RelayDisconnect&, const RelayDisconnect&) = default;
};

struct RelayUninstall {
  friend bool operator==(const RelayUninstall&, const RelayUninstall&) = default;
};

using RelayInbound = std::variant<RelayWelcome, RelayRequest, RelayAnswer, RelayCandidate, RelayBye,
                                  RelayDisconnect, RelayUninstall>;

std::string LogText(const RelayWelcome& m);
std::string LogText(const RelayRequest& m);
std::string LogText(const RelayAnswer& m);
std::string LogText(const RelayCandidate& m);
std::string LogText(const RelayBye& m);
std::string LogText(const RelayDisconnect& m);
std::string LogText(const RelayUninstall& m);
std::string LogText(const RelayInbound& m);
// The message's type name ("RelayRequest").
std::string_view TypeName(const RelayInbound& m);

enum class RelayFrameKind : int32_t { Message = 0, Ignored = 1, Rejected = 2 };
std::string_view LogName(RelayFrameKind kind);

// One frame as read.
struct RelayFrame {
  RelayFrameKind Kind = RelayFrameKind::Rejected;
  std::optional<RelayInbound> Message;   // Message only
  std::optional<std::string> Problem;    // Ignored and Rejected
  std::optional<std::string> Type;       // a rejected frame of a known type
  std::optional<std::string> SessionId;  // such a frame's valid "session"

  // Reads one frame (UTF-8). Never fails: every problem is a refused or ignored frame.
  static RelayFrame Parse(std::span<const uint8_t> bytes);
  static RelayFrame Parse(std::string_view text) {
    return Parse(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }

  friend bool operator==(const RelayFrame&, const RelayFrame&) = default;
};
std::string LogText(const RelayFrame& frame);

// ---- outbound ----

class RelayOutbound {
 public:
  static constexpr std::size_t kMaxSdp = 60000;
  static constexpr std::size_t kMaxCandidate = 2048;
  static constexpr std::size_t kMaxMid = 64;
  static constexpr std::size_t kMaxDetail = 256;

  static std::vector<uint8_t> Ready(std::string_view session_id);
  // `retry` only with Blocked; written as whole seconds, rounded up, 1 to 300.
  static std::vector<uint8_t> Declined(std::string_view session_id, RelayDeclineReason reason,
                                       std::optional<std::chrono::nanoseconds> retry);
  static std::vector<uint8_t> Offer(std::string_view session_id,
                                    std::optional<std::string_view> sdp);
  static std::vector<uint8_t> Candidate(std::string_view session_id,
                                        std::optional<std::string_view> candidate,
                                        std::optional<std::string_view> mid);
  static std::vector<uint8_t> Ended(std::string_view session_id, RelayEndReason reason);
  static std::vector<uint8_t> Status(const RelayReadinessReport& report);

  // Appends `text` as a JSON string in the relay's escaping.
  static void AppendString(std::string& out, std::string_view text);
};

}  // namespace trd::daemon::remote
