#include "daemon/host/cli/status_report.h"

#include <chrono>
#include <cstdio>

namespace trd::daemon::host::cli {

namespace {

std::string EnrollmentText(pb::EnrollmentState state) {
  switch (state) {
    case pb::ENROLLMENT_STATE_UNENROLLED:
      return "not enrolled";
    case pb::ENROLLMENT_STATE_ENROLLED:
      return "enrolled";
    case pb::ENROLLMENT_STATE_OTHER_BACKEND:
      return "not enrolled here: the kept credential is for another Remote backend, or doesn't "
             "say which; enroll again to replace it";
    default:
      return StatusReport::Unknown(state);
  }
}

std::string AccessKeyText(const pb::StatusResponse& r) {
  if (!r.access_key_id().empty())
    return "set (ID " + r.access_key_id() + "): every session proves it";
  if (r.access_key_protected()) {
    return "removed: sessions prove none, and Brackwater may refuse to connect until access-key "
           "set sets a new one";
  }
  return "none: sessions prove none";
}

std::string LastUpdateText(const pb::StatusResponse& r) {
  std::string text;
  switch (r.last_update()) {
    case pb::UPDATE_OUTCOME_UNSPECIFIED:
      text = "none";
      break;
    case pb::UPDATE_OUTCOME_INSTALLED:
      text = "installed";
      break;
    case pb::UPDATE_OUTCOME_ROLLED_BACK:
      text = "rolled back";
      break;
    case pb::UPDATE_OUTCOME_FAILED:
      text = "failed";
      break;
    case pb::UPDATE_OUTCOME_SUPERSEDED:
      text = "superseded by another install";
      break;
    default:
      text = StatusReport::Unknown(r.last_update());
  }
  if (!r.last_update_version().empty()) text += " (" + r.last_update_version() + ")";
  return text;
}

// Unix seconds as "yyyy-MM-dd HH:mm:ss" in UTC; none outside the years 1 to 9999.
std::optional<std::string> UtcText(int64_t unix_seconds) {
  constexpr int64_t kFirst = -62135596800;  // 0001-01-01 00:00:00
  constexpr int64_t kLast = 253402300799;   // 9999-12-31 23:59:59
  if (unix_seconds < kFirst || unix_seconds > kLast) return std::nullopt;
  using namespace std::chrono;
  const sys_seconds time{seconds(unix_seconds)};
  const sys_days day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{time - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return std::string(text);
}

}  // namespace

VerbResult StatusReport::Describe(const std::optional<pb::StatusResponse>& response,
                                  uint32_t lines) {
  if (!response) return {CliExit::kFailed, std::string(kNoAnswerText)};
  return {CliExit::kDone, Format(*response, lines)};
}

void StatusReport::Line(std::string& builder, std::string_view label, std::string_view value) {
  const size_t start = builder.size();
  builder.append(label);
  builder.push_back(':');
  while (builder.size() - start < kLabelWidth) builder.push_back(' ');
  builder.append(value);
  builder.push_back('\n');
}

std::string StatusReport::Format(const pb::StatusResponse& r, uint32_t lines) {
  std::string report;
  Line(report, "Version", r.agent_version().empty() ? "unknown" : r.agent_version());
  Line(report, "Enrollment", EnrollmentText(r.enrollment()));
  if ((lines & AccessKeyLine) != 0 && r.enrollment() == pb::ENROLLMENT_STATE_ENROLLED) {
    Line(report, "Access key", AccessKeyText(r));
  }
  Line(report, "Connection", r.relay_connected() ? "online" : "offline");
  Line(report, "Active sessions", std::to_string(r.active_session_count()));
  if ((lines & LastUpdateLine) != 0) Line(report, "Last update", LastUpdateText(r));
  if ((lines & UpdateCheckLine) != 0) {
    Line(report, "Update check", Describe(r.update_check(), r.update_check_version()));
  }
  Line(report, "Screen & input", r.helper_connected() ? "ready" : "not ready");
  std::string faults;
  for (int i = 0; i < r.faults_size(); ++i) {
    if (i > 0) faults += ", ";
    faults += Describe(r.faults(i));
  }
  Line(report, "Faults", faults.empty() ? "none" : faults);
  Line(report, "Audit trail", Describe(r.audit(), r.audit_pending(), r.audit_dropped()));
  if ((lines & CrashReportsLine) != 0) Line(report, "Crash reports", CrashReports(r));
  return report;
}

std::string StatusReport::Describe(pb::AuditState audit, uint32_t pending, uint64_t dropped) {
  std::string counts = std::to_string(pending) + " waiting to be sent";
  if (dropped != 0) {
    counts += ", " + std::to_string(dropped) + " dropped since Tovan Remote Desktop started";
  }
  switch (audit) {
    case pb::AUDIT_STATE_UNSPECIFIED:
      return "unknown";
    case pb::AUDIT_STATE_STARTING:
      return "starting";
    case pb::AUDIT_STATE_RECORDING:
      return "recording; " + counts;
    case pb::AUDIT_STATE_FULL:
      return "full: new sessions are declined; " + counts;
    case pb::AUDIT_STATE_FAILING:
      return "can't be written: new sessions are declined; " + counts;
    default:
      return Unknown(audit);
  }
}

std::string StatusReport::Describe(pb::HelperFault fault) {
  switch (fault) {
    case pb::HELPER_FAULT_MEDIA_FOUNDATION_UNAVAILABLE:
      return "Media Foundation unavailable";
    case pb::HELPER_FAULT_NO_H264_ENCODER:
      return "no H.264 encoder";
    case pb::HELPER_FAULT_CAPTURE_UNAVAILABLE:
      return "screen capture unavailable";
    case pb::HELPER_FAULT_INPUT_DESKTOP_INACCESSIBLE:
      return "input desktop inaccessible";
    case pb::HELPER_FAULT_SCREEN_RECORDING_DENIED:
      return "no Screen Recording permission";
    case pb::HELPER_FAULT_ACCESSIBILITY_DENIED:
      return "no Accessibility permission";
    case pb::HELPER_FAULT_REMOTE_DESKTOP_DENIED:
      return "no Remote Desktop consent";
    case pb::HELPER_FAULT_GRANTS_NEED_RESTART:
      return "a permission turned on waits for the helper's restart";
    case pb::HELPER_FAULT_REMOTE_DESKTOP_UNKNOWN:
      return "the Remote Desktop consent can't be read";
    default:
      return Unknown(fault);
  }
}

std::string StatusReport::Describe(pb::UpdateCheckResult result, std::string_view version) {
  const std::string v = version.empty() ? std::string("the new version") : std::string(version);
  switch (result) {
    case pb::UPDATE_CHECK_RESULT_UNSPECIFIED:
      return "none yet";
    case pb::UPDATE_CHECK_RESULT_UP_TO_DATE:
      return "up to date";
    case pb::UPDATE_CHECK_RESULT_WAITING_FOR_IDLE:
      return v + " downloaded; installs when no session is active";
    case pb::UPDATE_CHECK_RESULT_UPDATING:
      return "installing " + v;
    case pb::UPDATE_CHECK_RESULT_NOT_INSTALLED:
      return v + " not installed (see Last update)";
    case pb::UPDATE_CHECK_RESULT_NOT_CONFIGURED:
      return "off for this build or install";
    case pb::UPDATE_CHECK_RESULT_UNREACHABLE:
      return "the update service didn't answer";
    case pb::UPDATE_CHECK_RESULT_ANSWER_INVALID:
      return "the update service's answer couldn't be used";
    case pb::UPDATE_CHECK_RESULT_DOWNLOAD_FAILED:
      return v + " couldn't be downloaded";
    case pb::UPDATE_CHECK_RESULT_HASH_MISMATCH:
      return v + " rejected: not the SHA-256 offered";
    case pb::UPDATE_CHECK_RESULT_SIGNATURE_REJECTED:
      return v + " rejected: its signature isn't valid, trusted and unrevoked";
    case pb::UPDATE_CHECK_RESULT_REVOCATION_UNKNOWN:
      return v +
             " rejected: whether its certificate is revoked couldn't be checked - can this "
             "machine reach the CA?";
    case pb::UPDATE_CHECK_RESULT_WRONG_PUBLISHER:
      return v + " rejected: not signed by Quenlark";
    case pb::UPDATE_CHECK_RESULT_VERSION_MISMATCH:
      return v + " rejected: the installer isn't the version offered";
    case pb::UPDATE_CHECK_RESULT_UPDATER_NOT_STARTED:
      return v + ": the updater didn't start";
    default:
      return Unknown(result);
  }
}

std::string StatusReport::CrashReports(const pb::StatusResponse& r) {
  if (!r.crash_reports_counted()) return "not counted yet";
  const std::string window = " in the last " + std::to_string(kCrashWindowDays) + " days";
  const uint32_t n = r.crash_reports();
  if (n == 0) {
    return r.crash_reports_incomplete() ? "none among those read: a folder held more than were read"
                                        : "none" + window;
  }
  std::string text = r.crash_reports_incomplete() ? "at least " + std::to_string(n) + window +
                                                        ": a folder held more than were read"
                                                  : std::to_string(n) + window;
  if (!r.latest_crash_process().empty() && r.latest_crash_unix_seconds() != 0) {
    if (std::optional<std::string> at = UtcText(r.latest_crash_unix_seconds())) {
      text += ", the latest " + r.latest_crash_process() + "'s at " + *at + "Z";
    }
  }
  return text;
}

}  // namespace trd::daemon::host::cli
