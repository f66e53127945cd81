// The "status" report: the daemon's `StatusResponse` as labelled lines, made in the command
// line from the response alone. Values the report has no text for are never an error: they
// read "unknown (<value>)", so a newer daemon can be reported by an older command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Ipc/local_ipc.pb.h"
#include "daemon/host/cli/verb_result.h"

namespace trd::daemon::host::cli {

namespace pb = ::tovanremotedesktop::ipc::v1;

// The optional lines; the status query passes all four.
enum StatusReportLines : uint32_t {
  LastUpdateLine = 1,
  UpdateCheckLine = 4,
  AccessKeyLine = 8,
  CrashReportsLine = 16,
  AllStatusReportLines = LastUpdateLine | UpdateCheckLine | AccessKeyLine | CrashReportsLine,
};

struct StatusReport {
  static constexpr size_t kLabelWidth = 17;
  static constexpr int kCrashWindowDays = 14;
  static constexpr std::string_view kNoAnswerText =
      "Tovan Remote Desktop didn't answer the status request. Restart the computer, then run "
      "status again.";

  // None: the no-answer text with code 1; a response: the report with code 0, whatever it
  // says.
  static VerbResult Describe(const std::optional<pb::StatusResponse>& response, uint32_t lines);
  static std::string Format(const pb::StatusResponse& response, uint32_t lines);
  // "<label>:" padded with spaces to 17 characters, the value, a line feed.
  static void Line(std::string& builder, std::string_view label, std::string_view value);

  static std::string Describe(pb::AuditState audit, uint32_t pending, uint64_t dropped);
  static std::string Describe(pb::HelperFault fault);
  static std::string Describe(pb::UpdateCheckResult result, std::string_view version);
  static std::string CrashReports(const pb::StatusResponse& response);

  template <class Enum>
  static std::string Unknown(Enum value) {
    return "unknown (" + std::to_string(static_cast<int64_t>(value)) + ")";
  }
};

}  // namespace trd::daemon::host::cli
