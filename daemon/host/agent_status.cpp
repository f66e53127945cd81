#include "daemon/host/agent_status.h"

#include "daemon/host/interop/failure.h"

namespace trd::daemon::host {

using interop::ArgumentException;

AgentStatus::AgentStatus(const AgentVersion& version, Sources sources)
    : version_(version.ToString()),
      sources_(std::move(sources)),
      console_(sources_.console ? sources_.console : throw ArgumentException("console")) {
  if (!sources_.sessions) throw ArgumentException("sessions");
  if (!sources_.helper) throw ArgumentException("helper");
  if (!sources_.audit) throw ArgumentException("audit");
}

void AgentStatus::WriteConsole(const remote::ConsoleUser& console,
                               const supervision::HelperStatusSnapshot& helper,
                               pb::StatusResponse& response) {
  std::optional<int32_t> console_session;
  switch (console.Kind) {
    case remote::ConsoleUserKind::LoginWindow:
      response.set_console(pb::CONSOLE_STATE_LOGIN_WINDOW);
      console_session = 0;
      break;
    case remote::ConsoleUserKind::SignedIn:
      response.set_console(pb::CONSOLE_STATE_SIGNED_IN);
      console_session = console.AuditSessionId;
      break;
    case remote::ConsoleUserKind::Unknown:
      response.set_console(pb::CONSOLE_STATE_UNKNOWN);
      break;
  }
  response.set_console_helper_connected(helper.Connected && console_session &&
                                        helper.AuditSessionId &&
                                        *helper.AuditSessionId == *console_session);
}

pb::StatusResponse AgentStatus::Current() const {
  pb::StatusResponse response;
  response.set_agent_version(version_);
  if (sources_.enrollment) {
    response.set_enrollment(sources_.enrollment->State());
    response.set_access_key_id(sources_.enrollment->AccessKeyId().value_or(""));
    response.set_access_key_protected(sources_.enrollment->AccessKeyProtected());
  }
  if (sources_.relay) sources_.relay->WriteTo(&response);
  response.set_active_session_count(
      static_cast<uint32_t>(sources_.sessions->Snapshot().Sessions.size()));
  const supervision::HelperStatusSnapshot helper = sources_.helper->Current();
  response.set_helper_connected(helper.Connected);
  for (pb::HelperFault fault : *helper.Faults) response.add_faults(fault);
  WriteConsole(console_.Read(), helper, response);
  const support::AuditTrailStatus audit = sources_.audit->Status();
  response.set_audit(audit.Reported());
  response.set_audit_pending(static_cast<uint32_t>(audit.Pending < 0 ? 0 : audit.Pending));
  response.set_audit_dropped(static_cast<uint64_t>(audit.Dropped < 0 ? 0 : audit.Dropped));
  if (sources_.crash_reports)
    support::CrashSummary::WriteTo(response, sources_.crash_reports->Latest());
  if (sources_.update_record) {
    if (std::optional<update::UpdateRecord> record = sources_.update_record->TryRead()) {
      response.set_last_update(record->Outcome);
      response.set_last_update_version(record->Version.ToString());
    }
  }
  if (sources_.update_check) {
    auto [result, version] = sources_.update_check->Current();
    response.set_update_check(static_cast<pb::UpdateCheckResult>(result));
    response.set_update_check_version(version ? version->ToString() : "");
  }
  return response;
}

}  // namespace trd::daemon::host
