// The daemon's status snapshot: the `StatusResponse` that the control socket answers and the
// status verb prints, built afresh from the sources on every call. Each source answers under
// its own protection, so fields of one report may come from slightly different moments.
//
// The sources: the sessions registry, the agent's status, the audit trail, the console record,
// the enrollment, the relay's status, the crash-report count, the last update's record and the
// update check's state.
#pragma once

#include <memory>
#include <string>

#include "Ipc/local_ipc.pb.h"
#include "daemon/host/agent_version.h"
#include "daemon/host/hosted_services.h"
#include "daemon/remote/active_sessions.h"
#include "daemon/remote/enrollment.h"
#include "daemon/remote/relay_client.h"
#include "daemon/supervision/helper_status.h"
#include "daemon/support/audit_trail.h"
#include "daemon/update/update_check_state.h"
#include "daemon/update/update_record.h"
#include "platform/console/console_store.h"

namespace trd::daemon::host {

namespace pb = ::tovanremotedesktop::ipc::v1;

class IAgentStatus {
 public:
  virtual ~IAgentStatus() = default;
  virtual pb::StatusResponse Current() const = 0;
};

class AgentStatus final : public IAgentStatus {
 public:
  struct Sources {
    std::shared_ptr<remote::ActiveSessions> sessions;
    std::shared_ptr<supervision::HelperStatus> helper;
    std::shared_ptr<support::IAuditTrail> audit;
    std::shared_ptr<const platform::console::ConsoleStore> console;
    // The enrollment state, key id and protection; left unset without it.
    std::shared_ptr<remote::Enrollment> enrollment = nullptr;
    // Whether the relay is expected and connected; left unset without it.
    std::shared_ptr<const remote::RelayStatus> relay = nullptr;
    // The crash-report fields; left unset without it, and until its first good count.
    std::shared_ptr<const CrashReportCount> crash_reports = nullptr;
    // The last update's outcome and version, read from its record at each call; left unset
    // without it, and while there is no record.
    std::shared_ptr<const update::UpdateRecordFile> update_record = nullptr;
    // The last check's result and the version it names; left unset without it.
    std::shared_ptr<const update::UpdateCheckState> update_check = nullptr;
  };

  // Every source but the enrollment is required ("sessions", "helper", "audit", "console").
  AgentStatus(const AgentVersion& version, Sources sources);

  pb::StatusResponse Current() const override;

  // The console fields: the state from the console user, and whether the connected agent
  // runs in the console's audit session (0 at the login window).
  static void WriteConsole(const remote::ConsoleUser& console,
                           const supervision::HelperStatusSnapshot& helper,
                           pb::StatusResponse& response);

 private:
  std::string version_;
  Sources sources_;
  remote::ConsoleUserStore console_;
};

}  // namespace trd::daemon::host
