// The daemon's composition: its singletons and long-running parts.
#pragma once

#include <functional>
#include <memory>

#include "daemon/host/program.h"
#include "daemon/remote/active_sessions.h"
#include "daemon/remote/enrollment.h"
#include "daemon/remote/relay_client.h"
#include "daemon/remote/session_signaling.h"
#include "daemon/remote/system_resume.h"
#include "daemon/sessions/clipboard_relay.h"
#include "daemon/sessions/rtc_peer_connection.h"
#include "daemon/supervision/local_stop_and_close.h"
#include "daemon/support/audit_trail.h"
#include "daemon/update/update_check_state.h"

namespace trd::daemon {

// The plugin registry of the WebRTC engine, in the daemon's directory.
inline constexpr const char* kEngineRegistry = "webrtc-engine.registry";

// What the part that accepts remote sessions is built from: the starter of viewer sessions
// over the daemon's singletons, and the singletons it may act on.
struct RemoteSessionParts {
  remote::ViewerSessionStarter starter;
  std::shared_ptr<sessions::ClipboardRelay> clipboard;
  std::shared_ptr<remote::ActiveSessions> sessions;
  std::shared_ptr<supervision::LocalStopAndClose> local;
  std::shared_ptr<support::IAuditTrail> audit;
  // What the relay's part reads and reports through.
  std::shared_ptr<remote::Enrollment> enrollment;
  std::shared_ptr<supervision::HelperStatus> helper;
  std::shared_ptr<remote::SystemResume> wake;
  std::shared_ptr<remote::RelayWelcomes> welcomes;
  std::shared_ptr<remote::RelayStatus> relay_status;
  // The agent's own removal when the backend removes the device.
  std::shared_ptr<remote::ISelfUninstall> uninstaller;
  std::shared_ptr<update::UpdateCheckState> update_check;
};

struct CompositionOptions {
  // Options of every session's peer connection (the interfaces ICE gathers on).
  sessions::RtcPeerOptions rtc;
  // Registers the part that accepts remote sessions, the last of the parts; without one, the
  // relay service (AddRelayService).
  std::function<void(host::HostContext& context, const RemoteSessionParts& parts)>
      add_remote_sessions;
};

// The daemon's part that accepts remote sessions: the relay service.
void AddRelayService(host::HostContext& context, const RemoteSessionParts& parts);

// Builds the singletons in their order and registers the long-running parts in start order.
std::shared_ptr<void> ComposeDaemon(host::HostContext& context);
std::shared_ptr<void> ComposeDaemonWith(host::HostContext& context,
                                        const CompositionOptions& options);

}  // namespace trd::daemon
