// The texts, exit codes and outcome names of the daemon's answers to "enroll".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Ipc/local_ipc.pb.h"
#include "daemon/host/cli/verb_result.h"

namespace trd::daemon::host::cli {

namespace pb = ::tovanremotedesktop::ipc::v1;

struct EnrollReport {
  static constexpr std::string_view kNoAnswerText =
      "Tovan Remote Desktop didn't answer the enrollment request. Run status to see whether this "
      "computer is enrolled.";
  // The text and code of the daemon's outcome alone.
  static VerbResult Describe(const std::optional<pb::EnrollResponse>& response);
};

// The outcome names the installing app reads on standard output.
struct EnrollOutcomeNames {
  static std::string Of(const std::optional<pb::EnrollResponse>& response, bool with_access_key);
  // For a run that ended before the daemon's answer was described.
  static std::string OfExitCode(int code);
};

// The outcome holder of the "--report-outcome" forms.
struct EnrollAnswer {
  std::optional<std::string> OutcomeName;  // set once the daemon's answer is described
  bool WithAccessKey = false;

  // Names the outcome and answers `AccessKeyPrompt::DescribeEnrollment` (no removal).
  static VerbResult Describe(EnrollAnswer& answer,
                             const std::optional<pb::EnrollResponse>& response);
};

}  // namespace trd::daemon::host::cli
