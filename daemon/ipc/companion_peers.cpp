#include "daemon/ipc/companion_peers.h"

#include <cerrno>

#include "daemon/host/interop/failure.h"
#include "platform/codesign/running_code.h"

namespace trd::daemon::ipc {

namespace codesign = platform::codesign;
namespace console = platform::console;

std::optional<ConsoleSignIn> ReadConsoleSignIn(const console::ConsoleStore& store) {
  console::ConsoleReading r = store.ReadConsoleUser();
  if (r.status != console::ConsoleReadStatus::kRecord) return std::nullopt;
  if (!r.record.user_id || *r.record.user_id == 0 || !r.record.audit_session_id)
    return std::nullopt;
  return ConsoleSignIn{*r.record.user_id, *r.record.audit_session_id};
}

bool PeerCodeSigning::Satisfies(const SocketCaller& caller, std::string_view requirement,
                                const codesign::TrustAnchors& anchors) {
  if (requirement.empty()) throw host::interop::ArgumentException("requirement");
  // Only the process pinned when the peer was read counts, and only while it is the one the
  // token names.
  if (!caller.Process || LibBsm::AuditTokenToProcessId(caller.Token) != caller.ProcessId) {
    return false;
  }
  // A peer that has gone already has no end left to name: it simply fails.
  if (caller.PeerSocketError != 0 && caller.PeerSocketError != ENOTCONN) {
    SocketPeers::ThrowUnreadable(
        caller.PeerSocketError,
        "The kernel's socket diagnostics didn't name the peer's end of the connection, so the "
        "code that connected can't be told.");
  }
  try {
    // The code checked must be the code that connected (platform/codesign/running_code.h).
    return codesign::RunningCode::Check(
               *caller.Process, caller.ProcessId, LibBsm::AuditTokenToProcessVersion(caller.Token),
               requirement, anchors, &caller.PeerSocket) == codesign::CodeCheck::Satisfied;
  } catch (...) {
    return false;
  }
}

std::string CompanionPeers::EndpointRequirement() {
  return "anchor maker and identifier \"" + std::string(kEndpointIdentifier) + "\" and team \"" +
         std::string(codesign::MakerTeamId()) + "\"";
}

CompanionPeers CompanionPeers::ForEndpoint(ConsoleSource console, codesign::TrustAnchors anchors) {
  return CompanionPeers(std::move(console),
                        [requirement = EndpointRequirement(),
                         anchors = std::move(anchors)](const SocketCaller& caller) {
                          return PeerCodeSigning::Satisfies(caller, requirement, anchors);
                        });
}

CompanionPeers::CompanionPeers(ConsoleSource console, EndpointTest is_endpoint)
    : console_(std::move(console)), is_endpoint_(std::move(is_endpoint)) {
  if (!console_) throw host::interop::ArgumentException("console");
  if (!is_endpoint_) throw host::interop::ArgumentException("isEndpoint");
}

CallerCheck CompanionPeers::Check(const SocketCaller& caller) const {
  std::optional<ConsoleSignIn> sign_in = console_();
  if (!sign_in) return CallerCheck::WrongSession;
  return SocketChannelPolicy::CheckCompanion(caller, sign_in->user_id, sign_in->audit_session_id,
                                             is_endpoint_);
}

}  // namespace trd::daemon::ipc
