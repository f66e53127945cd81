// Who may use "companion.sock": the companion app of the console's signed-in user, running in
// the console's session, whose running code is the maker's signed app.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/ipc/socket_caller.h"
#include "platform/codesign/code_signature.h"
#include "platform/console/console_store.h"

namespace trd::daemon::ipc {

// The console's signed-in user, as the companion's rule needs it: none when nobody is signed in
// or the record can't be read or trusted.
struct ConsoleSignIn {
  uint32_t user_id = 0;
  int32_t audit_session_id = 0;
};
std::optional<ConsoleSignIn> ReadConsoleSignIn(const platform::console::ConsoleStore& store);

// The code-signing test of a socket peer: the code of the process behind the caller, pinned
// when it was accepted, against a requirement (platform/codesign), and only while that code is
// the code that connected: not after an exec since, nor for a connection left to another
// process. Every failure of the peer is false.
//
// Telling the code that connected needs the peer's end of the connection, which the kernel's
// socket diagnostics name. When the daemon couldn't read them, no peer can pass, through no fault
// of its own: that is the access error "The kernel's socket diagnostics didn't name the peer's
// end of the connection, so the code that connected can't be told." with the errno inside
// (the daemon's failure, not an access error, when it ran short of descriptors or memory).
struct PeerCodeSigning {
  // An empty requirement is an argument error ("requirement").
  static bool Satisfies(const SocketCaller& caller, std::string_view requirement,
                        const platform::codesign::TrustAnchors& anchors);
};

// The companion socket's peer check: the console's signed-in user, in the console's session,
// running the companion app.
class CompanionPeers {
 public:
  using ConsoleSource = std::function<std::optional<ConsoleSignIn>()>;
  using EndpointTest = std::function<bool(const SocketCaller&)>;

  // The companion app's signing identifier.
  static constexpr std::string_view kEndpointIdentifier = "com.qk.vrx.standard-desktop";
  // The requirement its running code must satisfy: signed by the maker's key as the companion
  // app of the maker's team.
  static std::string EndpointRequirement();

  // The check whose endpoint test is the code-signing test against that requirement, with the
  // maker's key as the build names it unless other anchors are given.
  static CompanionPeers ForEndpoint(
      ConsoleSource console,
      platform::codesign::TrustAnchors anchors = platform::codesign::TrustAnchors::Maker());

  // Both are required ("console", "isEndpoint").
  CompanionPeers(ConsoleSource console, EndpointTest is_endpoint);
  // Reads the console afresh on every call; the endpoint test runs only for a peer of the
  // console's user and session.
  CallerCheck Check(const SocketCaller& caller) const;

 private:
  ConsoleSource console_;
  EndpointTest is_endpoint_;
};

}  // namespace trd::daemon::ipc
