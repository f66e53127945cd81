#include "agent/capture/fresh_grants.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "agent/capture/capture_permissions.h"
#include "agent/capture/testing/capture_fakes.h"
#include "platform/grants/consent_library.h"
#include "platform/grants/grant_store.h"

namespace trd::agent::capture {
namespace {

using Answer = FreshGrants::ChildAnswer;
using Consent = FreshGrants::ConsentAnswer;
using Ending = FreshGrants::CheckEnding;
using std::chrono::nanoseconds;

TEST(FreshGrantsParse, ReadsTheChildLine) {
  struct Case {
    const char* text;
    Ending ending;
    std::optional<Answer> expected;
  };
  const Case cases[] = {
      {"1 -\n", Ending::exited, Answer{true, Consent::unreadable}},
      {"1\n", Ending::exited, Answer{true, Consent::unanswered}},
      {"1", Ending::ended, Answer{true, Consent::unreadable}},
      {"1 1\n", Ending::ended, Answer{true, Consent::unanswered}},
      {" \t0\t 1 \n", Ending::exited, Answer{false, Consent::on}},
      {"0 0\n", Ending::exited, Answer{false, Consent::off}},
      {"1 1\n", Ending::timedOut, Answer{true, Consent::unanswered}},
      {"1 0 1\n", Ending::exited, std::nullopt},
      {"", Ending::exited, std::nullopt},
      {"2 1\n", Ending::exited, std::nullopt},
      {"1 x\n", Ending::exited, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FreshGrants::parse(c.text, c.ending), c.expected);
  }
}

class FreshGrantsChildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/trd-fresh-grants-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
    chmod(folder_.c_str(), 0755);
    setenv("TRD_GRANTS_DIR", folder_.c_str(), 1);
    unsetenv("TRD_TEST_CHILD");
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::string folder_;
  testing::TestLog log_;
  const std::string child_ = TRD_GRANTS_CHECK_CHILD;
};

TEST_F(FreshGrantsChildTest, AChildRunReadsTheGrantsAsANewProcessSeesThem) {
  platform::grants::GrantStore store;
  EXPECT_EQ(FreshGrants::runCheck("--grants-check", log_.log(), child_),
            (Answer{false, Consent::off}));
  ASSERT_TRUE(store.Set(platform::grants::Grant::kScreenRecording, true));
  ASSERT_TRUE(store.Set(platform::grants::Grant::kRemoteDesktop, true));
  EXPECT_EQ(FreshGrants::runCheck("--grants-check", log_.log(), child_),
            (Answer{true, Consent::on}));
  EXPECT_EQ(FreshGrants::runCheck("--screen-recording-check", log_.log(), child_),
            (Answer{true, Consent::unanswered}));
  EXPECT_EQ(FreshGrants::remoteDesktopByNewProcess(log_.log(), child_), true);
}

TEST_F(FreshGrantsChildTest, EndingsAreReportedAndUntrustedFieldsDropped) {
  setenv("TRD_TEST_CHILD", "exit3", 1);
  EXPECT_EQ(FreshGrants::runCheck("--grants-check", log_.log(), child_),
            (Answer{true, Consent::unanswered}));
  EXPECT_EQ(log_.count("The grants check ended with status 3."), 1);
  setenv("TRD_TEST_CHILD", "die-after-first", 1);
  EXPECT_EQ(FreshGrants::runCheck("--grants-check", log_.log(), child_),
            (Answer{true, Consent::unreadable}));
  EXPECT_EQ(log_.count("The grants check ended with signal 9."), 1);
  setenv("TRD_TEST_CHILD", "garbage", 1);
  EXPECT_EQ(FreshGrants::runCheck("--grants-check", log_.log(), child_), std::nullopt);
  EXPECT_EQ(FreshGrants::runCheck("--grants-check", log_.log(), "/nonexistent/agent"),
            std::nullopt);
  EXPECT_EQ(log_.count("The grants check didn't start: system 2."), 1);
}

TEST_F(FreshGrantsChildTest, AHangingChildIsEndedEvenWhenTheAgentIgnoresSigterm) {
  // The agent ignores and blocks SIGTERM; its child must not inherit that.
  signal(SIGTERM, SIG_IGN);
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);
  setenv("TRD_TEST_CHILD", "sleep", 1);
  // The line the child wrote is read only when the SIGTERM ended it within its grace; a child
  // that ignored or blocked it would be killed after the grace, with no answer.
  EXPECT_EQ(FreshGrants::runCheck("--grants-check", log_.log(), child_),
            (Answer{true, Consent::unanswered}));
  EXPECT_EQ(log_.count("The grants check didn't exit within 5.0 seconds: ended it."), 1);
}

TEST_F(FreshGrantsChildTest, AChildThatIgnoresSigtermIsKilledAndReaped) {
  setenv("TRD_TEST_CHILD", "ignore-term", 1);
  EXPECT_EQ(FreshGrants::runCheck("--grants-check", log_.log(), child_), std::nullopt);
  // Nothing is left to reap: the child was waited for.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

TEST(FreshGrantsLoop, PendingConsentIsReadLateAsOffAtStartAndTheIntervalsFollowTheWindow) {
  auto scheduler = std::make_shared<shared::ManualDeadlineScheduler>(
      shared::UptimeInstant(std::chrono::nanoseconds(1'000'000'000)));
  std::vector<bool> asked;
  std::vector<std::optional<FreshGrants::Answer>> answers = {
      std::nullopt, FreshGrants::Answer{false, std::nullopt}, FreshGrants::Answer{false, true}};
  size_t next = 0;
  auto fresh = std::make_shared<FreshGrants>(std::nullopt, true, scheduler, [&](bool consent) {
    asked.push_back(consent);
    return next < answers.size() ? answers[next++] : FreshGrants::Answer{true, true};
  });
  int changes = 0;
  fresh->start([&] { ++changes; });
  scheduler->advance(std::chrono::nanoseconds());  // first tick checks at once
  scheduler->advance(std::chrono::seconds(2));
  ASSERT_EQ(asked, (std::vector<bool>{true, true, true}));
  shared::FreshGrantsReading reading = fresh->reading();
  EXPECT_EQ(reading.remoteDesktopAtStart, false);
  EXPECT_EQ(reading.remoteDesktop, true);
  EXPECT_EQ(reading.screenRecording, false);
  EXPECT_EQ(changes, 2);
  // Everything on: the next check is 30 s away even inside the fast window.
  scheduler->advance(std::chrono::seconds(1));
  EXPECT_EQ(asked.size(), 4u);
  scheduler->advance(std::chrono::seconds(29));
  EXPECT_EQ(asked.size(), 4u);
  fresh->hurry();
  scheduler->advance(std::chrono::seconds(1));
  EXPECT_EQ(asked.size(), 5u);
  // Released: the loop ends at its next tick.
  std::weak_ptr<FreshGrants> weak = fresh;
  fresh.reset();
  scheduler->advance(std::chrono::seconds(60));
  EXPECT_EQ(asked.size(), 5u);
}

TEST(TccAccessTest, MissingLibraryMissingSymbolAndRefusal) {
  EXPECT_EQ(TccAccess::remoteDesktopOn("/nonexistent/consent.so"), std::nullopt);
  EXPECT_FALSE(TccAccess::requestRemoteDesktop("/nonexistent/consent.so"));
  EXPECT_FALSE(
      TccAccess::requestRemoteDesktop(platform::grants::PreflightOnlyConsentLibraryPath()));
  char folder[] = "/tmp/trd-tcc-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  chmod(folder, 0755);
  setenv("TRD_GRANTS_DIR", folder, 1);
  EXPECT_EQ(TccAccess::remoteDesktopOn(), false);
  platform::grants::GrantStore().Set(platform::grants::Grant::kRemoteDesktop, true);
  EXPECT_EQ(TccAccess::remoteDesktopOn(), true);
  EXPECT_TRUE(TccAccess::requestRemoteDesktop());
  EXPECT_EQ(platform::grants::GrantStore().RequestCount(platform::grants::Grant::kRemoteDesktop),
            1);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace trd::agent::capture
