#include "daemon/host/cli/enroll_report.h"

#include <gtest/gtest.h>

#include "daemon/host/cli/access_key_prompt.h"

namespace trd::daemon::host::cli {
namespace {

pb::EnrollResponse Response(int outcome, std::string key_id = "") {
  pb::EnrollResponse r;
  r.set_outcome(static_cast<pb::EnrollOutcome>(outcome));
  r.set_access_key_id(std::move(key_id));
  return r;
}

TEST(EnrollReport, OutcomesTheirCodesAndNames) {
  struct Case {
    int outcome;
    int code;
    const char* name;
    const char* text_start;
  };
  const Case cases[] = {
      {1, 0, "enrolled", "This computer is enrolled."},
      {2, 6, "tokenRejected", "The registration token was refused"},
      {3, 7, "backendUnreachable", "The registration service didn't answer."},
      {4, 1, "failed", "Enrollment failed."},
      {5, 6, "deviceRevoked", "This device was removed in Tovan Network"},
      {6, 8, "tooManyAttempts", "The registration service refused: too many attempts"},
      {7, 7, "busy", "Another enrollment is running."},
      {8, 1, "notAvailable", "This version of Tovan Remote Desktop can't enroll."},
      {9, 6, "wrongDevice", "This computer isn't the client"},
      {10, 6, "requestRefused", "Enrollment refused for this version"},
      {11, 6, "answerInvalid", "Enrollment didn't finish"},
      {12, 1, "notKept", "Enrollment couldn't be saved on this computer"},
      {13, 6, "uninstalling", "Not enrolled: Tovan Remote Desktop is being uninstalled."},
      {14, 1, "accessKeyNotAvailable", "Not enrolled: the running Tovan Remote Desktop can't keep"},
      {0, 1, "failed",
       "Tovan Remote Desktop gave an answer this version doesn't know. Run status to see whether "
       "this computer is enrolled."},
      {40, 1, "failed", "Tovan Remote Desktop gave an answer this version doesn't know."},
  };
  for (const Case& c : cases) {
    VerbResult result = EnrollReport::Describe(Response(c.outcome));
    EXPECT_EQ(result.Code, c.code) << c.outcome;
    EXPECT_EQ(result.Text.rfind(c.text_start, 0), 0u) << result.Text;
    EXPECT_EQ(EnrollOutcomeNames::Of(Response(c.outcome), false), c.name);
  }
  EXPECT_EQ(EnrollReport::Describe(std::nullopt),
            (VerbResult{1,
                        "Tovan Remote Desktop didn't answer the enrollment request. Run status "
                        "to see whether this computer is enrolled."}));
  EXPECT_EQ(EnrollOutcomeNames::Of(std::nullopt, true), "failed");
}

TEST(EnrollReport, NamesOfRunsTheDaemonNeverAnswered) {
  const std::pair<int, const char*> cases[] = {
      {1, "failed"},          {2, "usage"},         {3, "notRunning"}, {4, "notElevated"},
      {5, "untrustedServer"}, {6, "tokenRejected"}, {7, "failed"},     {0, "failed"}};
  for (auto [code, name] : cases) EXPECT_EQ(EnrollOutcomeNames::OfExitCode(code), name);
}

TEST(EnrollReport, WhatBecameOfTheKey) {
  // A key sent and not kept.
  VerbResult not_kept = AccessKeyPrompt::DescribeEnrollment(Response(1), true, false);
  EXPECT_EQ(not_kept,
            (VerbResult{1,
                        "Enrolled, but the running Tovan Remote Desktop didn't keep the access "
                        "key: it is older than this command. Restart the computer, then run "
                        "access-key set."}));
  EXPECT_EQ(EnrollOutcomeNames::Of(Response(1), true), "accessKeyNotKept");
  EXPECT_EQ(AccessKeyPrompt::DescribeEnrollment(Response(1, "00aa"), true, false),
            (VerbResult{0, "This computer is enrolled."}));
  // No key sent, the Mac kept its earlier one.
  EXPECT_EQ(AccessKeyPrompt::DescribeEnrollment(Response(1, "00aa"), false, false),
            (VerbResult{0,
                        "This computer is enrolled. It keeps its access key (ID 00aa): every "
                        "remote session still has to prove it. To remove it, run access-key "
                        "remove at the computer."}));
  EXPECT_EQ(AccessKeyPrompt::DescribeEnrollment(Response(1, "00aa"), false, true),
            (VerbResult{0,
                        "This computer is enrolled. The running Tovan Remote Desktop kept the "
                        "access key (ID 00aa): it is older than this command. Restart the "
                        "computer, then run access-key remove."}));
  // Only an enrollment speaks of the key.
  EXPECT_EQ(AccessKeyPrompt::DescribeEnrollment(Response(2, "00aa"), false, false).Text,
            EnrollReport::Describe(Response(2)).Text);

  EnrollAnswer answer{std::nullopt, true};
  EXPECT_EQ(EnrollAnswer::Describe(answer, Response(1)).Code, 1);
  EXPECT_EQ(answer.OutcomeName, "accessKeyNotKept");
}

}  // namespace
}  // namespace trd::daemon::host::cli
