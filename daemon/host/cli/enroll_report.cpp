#include "daemon/host/cli/enroll_report.h"

#include "daemon/host/cli/access_key_prompt.h"

namespace trd::daemon::host::cli {

namespace {

struct OutcomeRow {
  pb::EnrollOutcome outcome;
  const char* name;
  int code;
  const char* text;
};

constexpr OutcomeRow kOutcomes[] = {
    {pb::ENROLL_OUTCOME_ENROLLED, "enrolled", CliExit::kDone, "This computer is enrolled."},
    {pb::ENROLL_OUTCOME_TOKEN_REJECTED, "tokenRejected", CliExit::kRefused,
     "The registration token was refused: it isn't one, or it has expired or been used. Generate "
     "a new install command in Tovan Network."},
    {pb::ENROLL_OUTCOME_BACKEND_UNREACHABLE, "backendUnreachable", CliExit::kNotNow,
     "The registration service didn't answer. The token may still be unused: try again."},
    {pb::ENROLL_OUTCOME_FAILED, "failed", CliExit::kFailed,
     "Enrollment failed. Generate a new install command in Tovan Network and run it. If it fails "
     "again, run support-file and send the file to Quenlark."},
    {pb::ENROLL_OUTCOME_DEVICE_REVOKED, "deviceRevoked", CliExit::kRefused,
     "This device was removed in Tovan Network, so the token can't enroll it. Set it up there "
     "again and generate a new install command."},
    {pb::ENROLL_OUTCOME_TOO_MANY_ATTEMPTS, "tooManyAttempts", CliExit::kTooManyAttempts,
     "The registration service refused: too many attempts from this network. The token is still "
     "unused: try again after a minute."},
    {pb::ENROLL_OUTCOME_BUSY, "busy", CliExit::kNotNow,
     "Another enrollment is running. Try again when it has finished."},
    {pb::ENROLL_OUTCOME_NOT_AVAILABLE, "notAvailable", CliExit::kFailed,
     "This version of Tovan Remote Desktop can't enroll. Generate a new install command in Tovan "
     "Network and run it."},
    {pb::ENROLL_OUTCOME_WRONG_DEVICE, "wrongDevice", CliExit::kRefused,
     "This computer isn't the client this install command was made for. Generate a new install "
     "command for this computer in Tovan Network and run it."},
    {pb::ENROLL_OUTCOME_REQUEST_REFUSED, "requestRefused", CliExit::kRefused,
     "Enrollment refused for this version of Tovan Remote Desktop. Generate a new install "
     "command in Tovan Network and run it to install the latest version."},
    {pb::ENROLL_OUTCOME_ANSWER_INVALID, "answerInvalid", CliExit::kRefused,
     "Enrollment didn't finish: the answer to it didn't arrive whole, and this install command is "
     "used up. Generate a new one in Tovan Network and run it."},
    {pb::ENROLL_OUTCOME_NOT_KEPT, "notKept", CliExit::kFailed,
     "Enrollment couldn't be saved on this computer, and this install command is used up. "
     "Restart the computer, then generate a new install command in Tovan Network and run it."},
    {pb::ENROLL_OUTCOME_UNINSTALLING, "uninstalling", CliExit::kRefused,
     "Not enrolled: Tovan Remote Desktop is being uninstalled. Once the uninstall has finished, "
     "generate a new install command in Tovan Network and run it."},
    {pb::ENROLL_OUTCOME_ACCESS_KEY_NOT_AVAILABLE, "accessKeyNotAvailable", CliExit::kFailed,
     "Not enrolled: the running Tovan Remote Desktop can't keep an access key. Restart the "
     "computer, then generate a new install command in Tovan Network and run it."},
};

const OutcomeRow* RowOf(pb::EnrollOutcome outcome) {
  for (const OutcomeRow& row : kOutcomes) {
    if (row.outcome == outcome) return &row;
  }
  return nullptr;
}

}  // namespace

VerbResult EnrollReport::Describe(const std::optional<pb::EnrollResponse>& response) {
  if (!response) return {CliExit::kFailed, std::string(kNoAnswerText)};
  if (const OutcomeRow* row = RowOf(response->outcome())) return {row->code, row->text};
  return {CliExit::kFailed,
          "Tovan Remote Desktop gave an answer this version doesn't know. Run status to see "
          "whether this computer is enrolled."};
}

std::string EnrollOutcomeNames::Of(const std::optional<pb::EnrollResponse>& response,
                                   bool with_access_key) {
  if (!response) return "failed";
  if (response->outcome() == pb::ENROLL_OUTCOME_ENROLLED && with_access_key &&
      response->access_key_id().empty()) {
    return "accessKeyNotKept";
  }
  const OutcomeRow* row = RowOf(response->outcome());
  return row != nullptr ? row->name : "failed";
}

std::string EnrollOutcomeNames::OfExitCode(int code) {
  switch (code) {
    case CliExit::kUsage:
      return "usage";
    case CliExit::kNotRunning:
      return "notRunning";
    case CliExit::kNotRoot:
      return "notElevated";
    case CliExit::kUntrustedServer:
      return "untrustedServer";
    case CliExit::kRefused:
      return "tokenRejected";
    default:
      return "failed";
  }
}

VerbResult EnrollAnswer::Describe(EnrollAnswer& answer,
                                  const std::optional<pb::EnrollResponse>& response) {
  answer.OutcomeName = EnrollOutcomeNames::Of(response, answer.WithAccessKey);
  return AccessKeyPrompt::DescribeEnrollment(response, answer.WithAccessKey,
                                             /*removal_asked=*/false);
}

VerbResult AccessKeyPrompt::DescribeEnrollment(const std::optional<pb::EnrollResponse>& response,
                                               bool key_given, bool removal_asked) {
  const bool enrolled = response && response->outcome() == pb::ENROLL_OUTCOME_ENROLLED;
  if (enrolled && key_given && response->access_key_id().empty()) {
    return {CliExit::kFailed,
            "Enrolled, but the running Tovan Remote Desktop didn't keep the access key: it is "
            "older than this command. Restart the computer, then run access-key set."};
  }
  VerbResult result = EnrollReport::Describe(response);
  if (enrolled && !key_given && !response->access_key_id().empty()) {
    const std::string& id = response->access_key_id();
    result.Text += removal_asked
                       ? " The running Tovan Remote Desktop kept the access key (ID " + id +
                             "): it is older than this command. Restart the computer, then run "
                             "access-key remove."
                       : " It keeps its access key (ID " + id +
                             "): every remote session still has to prove it. To remove it, run "
                             "access-key remove at the computer.";
  }
  return result;
}

}  // namespace trd::daemon::host::cli
