#include "daemon/host/cli/status_report.h"

#include <gtest/gtest.h>

namespace trd::daemon::host::cli {
namespace {

// The line of `label` in the report, or "(absent)".
std::string LineOf(const std::string& report, const std::string& label) {
  size_t at = report.find(label + ":");
  if (at == std::string::npos || (at != 0 && report[at - 1] != '\n')) return "(absent)";
  return report.substr(at, report.find('\n', at) - at + 1);
}

TEST(StatusReport, HealthyEnrolledMachine) {
  pb::StatusResponse r;
  r.set_agent_version("1.2.3.4");
  r.set_enrollment(pb::ENROLLMENT_STATE_ENROLLED);
  r.set_relay_connected(true);
  r.set_update_check(pb::UPDATE_CHECK_RESULT_UP_TO_DATE);
  r.set_helper_connected(true);
  r.set_audit(pb::AUDIT_STATE_RECORDING);
  r.set_crash_reports_counted(true);
  EXPECT_EQ(StatusReport::Describe(r, AllStatusReportLines),
            (VerbResult{0,
                        "Version:         1.2.3.4\n"
                        "Enrollment:      enrolled\n"
                        "Access key:      none: sessions prove none\n"
                        "Connection:      online\n"
                        "Active sessions: 0\n"
                        "Last update:     none\n"
                        "Update check:    up to date\n"
                        "Screen & input:  ready\n"
                        "Faults:          none\n"
                        "Audit trail:     recording; 0 waiting to be sent\n"
                        "Crash reports:   none in the last 14 days\n"}));
}

TEST(StatusReport, EveryFieldAtItsDefault) {
  EXPECT_EQ(StatusReport::Describe(pb::StatusResponse(), AllStatusReportLines),
            (VerbResult{0,
                        "Version:         unknown\n"
                        "Enrollment:      unknown (0)\n"
                        "Connection:      offline\n"
                        "Active sessions: 0\n"
                        "Last update:     none\n"
                        "Update check:    none yet\n"
                        "Screen & input:  not ready\n"
                        "Faults:          none\n"
                        "Audit trail:     unknown\n"
                        "Crash reports:   not counted yet\n"}));
  EXPECT_EQ(StatusReport::Describe(std::nullopt, AllStatusReportLines),
            (VerbResult{1,
                        "Tovan Remote Desktop didn't answer the status request. Restart the "
                        "computer, then run status again."}));
}

TEST(StatusReport, OptionalLinesFollowTheirFlags) {
  pb::StatusResponse r;
  r.set_enrollment(pb::ENROLLMENT_STATE_ENROLLED);
  std::string report = StatusReport::Format(r, 0);
  for (const char* label : {"Access key", "Last update", "Update check", "Crash reports"}) {
    EXPECT_EQ(LineOf(report, label), "(absent)") << label;
  }
  EXPECT_EQ(LineOf(report, "Audit trail"), "Audit trail:     unknown\n");
}

TEST(StatusReport, Lines) {
  struct Case {
    std::string name;
    void (*fill)(pb::StatusResponse&);
    std::string label;
    std::string line;
  };
  const Case cases[] = {
      {"rolled back",
       [](pb::StatusResponse& r) {
         r.set_last_update(pb::UPDATE_OUTCOME_ROLLED_BACK);
         r.set_last_update_version("2.0.0.1");
       },
       "Last update", "Last update:     rolled back (2.0.0.1)\n"},
      {"unknown update outcome",
       [](pb::StatusResponse& r) { r.set_last_update(static_cast<pb::UpdateOutcome>(9)); },
       "Last update", "Last update:     unknown (9)\n"},
      {"waiting for idle",
       [](pb::StatusResponse& r) { r.set_update_check(pb::UPDATE_CHECK_RESULT_WAITING_FOR_IDLE); },
       "Update check",
       "Update check:    the new version downloaded; installs when no session is active\n"},
      {"wrong publisher",
       [](pb::StatusResponse& r) {
         r.set_update_check(pb::UPDATE_CHECK_RESULT_WRONG_PUBLISHER);
         r.set_update_check_version("3.1.0.0");
       },
       "Update check", "Update check:    3.1.0.0 rejected: not signed by Quenlark\n"},
      {"two faults",
       [](pb::StatusResponse& r) {
         r.add_faults(pb::HELPER_FAULT_SCREEN_RECORDING_DENIED);
         r.add_faults(pb::HELPER_FAULT_ACCESSIBILITY_DENIED);
       },
       "Faults", "Faults:          no Screen Recording permission, no Accessibility permission\n"},
      {"unknown fault",
       [](pb::StatusResponse& r) { r.add_faults(static_cast<pb::HelperFault>(42)); }, "Faults",
       "Faults:          unknown (42)\n"},
      {"audit full",
       [](pb::StatusResponse& r) {
         r.set_audit(pb::AUDIT_STATE_FULL);
         r.set_audit_pending(12);
         r.set_audit_dropped(3);
       },
       "Audit trail",
       "Audit trail:     full: new sessions are declined; 12 waiting to be sent, 3 dropped since "
       "Tovan Remote Desktop started\n"},
      {"audit starting",
       [](pb::StatusResponse& r) {
         r.set_audit(pb::AUDIT_STATE_STARTING);
         r.set_audit_pending(4);
       },
       "Audit trail", "Audit trail:     starting\n"},
      {"audit unknown", [](pb::StatusResponse& r) { r.set_audit(static_cast<pb::AuditState>(7)); },
       "Audit trail", "Audit trail:     unknown (7)\n"},
      {"latest crash",
       [](pb::StatusResponse& r) {
         r.set_crash_reports_counted(true);
         r.set_crash_reports(2);
         r.set_latest_crash_process("Finder");
         r.set_latest_crash_unix_seconds(1700000000);
       },
       "Crash reports",
       "Crash reports:   2 in the last 14 days, the latest Finder's at 2023-11-14 22:13:20Z\n"},
      {"crash without a time",
       [](pb::StatusResponse& r) {
         r.set_crash_reports_counted(true);
         r.set_crash_reports(2);
         r.set_latest_crash_process("Finder");
       },
       "Crash reports", "Crash reports:   2 in the last 14 days\n"},
      {"crash without a process",
       [](pb::StatusResponse& r) {
         r.set_crash_reports_counted(true);
         r.set_crash_reports(2);
         r.set_latest_crash_unix_seconds(1700000000);
       },
       "Crash reports", "Crash reports:   2 in the last 14 days\n"},
      {"crash time past year 9999",
       [](pb::StatusResponse& r) {
         r.set_crash_reports_counted(true);
         r.set_crash_reports(1);
         r.set_latest_crash_process("Finder");
         r.set_latest_crash_unix_seconds(253402300800);
       },
       "Crash reports", "Crash reports:   1 in the last 14 days\n"},
      {"incomplete count",
       [](pb::StatusResponse& r) {
         r.set_crash_reports_counted(true);
         r.set_crash_reports(3);
         r.set_crash_reports_incomplete(true);
         r.set_latest_crash_process("Mail");
         r.set_latest_crash_unix_seconds(-62135596800);
       },
       "Crash reports",
       "Crash reports:   at least 3 in the last 14 days: a folder held more than were read, the "
       "latest Mail's at 0001-01-01 00:00:00Z\n"},
      {"none among those read",
       [](pb::StatusResponse& r) {
         r.set_crash_reports_counted(true);
         r.set_crash_reports_incomplete(true);
       },
       "Crash reports",
       "Crash reports:   none among those read: a folder held more than were read\n"},
      {"key set",
       [](pb::StatusResponse& r) {
         r.set_enrollment(pb::ENROLLMENT_STATE_ENROLLED);
         r.set_access_key_id("0123456789abcdef");
       },
       "Access key", "Access key:      set (ID 0123456789abcdef): every session proves it\n"},
      {"key removed",
       [](pb::StatusResponse& r) {
         r.set_enrollment(pb::ENROLLMENT_STATE_ENROLLED);
         r.set_access_key_protected(true);
       },
       "Access key",
       "Access key:      removed: sessions prove none, and Brackwater may refuse to connect until "
       "access-key set sets a new one\n"},
      {"other backend hides the key",
       [](pb::StatusResponse& r) {
         r.set_enrollment(pb::ENROLLMENT_STATE_OTHER_BACKEND);
         r.set_access_key_id("0123456789abcdef");
       },
       "Access key", "(absent)"},
      {"other backend",
       [](pb::StatusResponse& r) { r.set_enrollment(pb::ENROLLMENT_STATE_OTHER_BACKEND); },
       "Enrollment",
       "Enrollment:      not enrolled here: the kept credential is for another Remote backend, or "
       "doesn't say which; enroll again to replace it\n"},
      {"sessions and relay", [](pb::StatusResponse& r) { r.set_active_session_count(3); },
       "Active sessions", "Active sessions: 3\n"},
  };
  for (const Case& c : cases) {
    pb::StatusResponse r;
    c.fill(r);
    VerbResult result = StatusReport::Describe(r, AllStatusReportLines);
    EXPECT_EQ(result.Code, 0) << c.name;
    EXPECT_EQ(LineOf(result.Text, c.label), c.line) << c.name;
  }
}

}  // namespace
}  // namespace trd::daemon::host::cli
