// The indicator menu's spacing and throttling on a manual clock, the update states it shows, and
// the uninstall right in a real authorization database.
#include "daemon/ipc/indicator_menu.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "daemon/host/testing/memory_log.h"
#include "daemon/ipc/indicator_authorization.h"
#include "daemon/ipc/testing/run_async.h"
#include "daemon/supervision/indicator_supervisor_log.h"
#include "daemon/support/testing/recording_audit_trail.h"

namespace trd::daemon::ipc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// An uninstall whose process the test ends.
class FakeUninstall final : public IMenuUninstall {
 public:
  explicit FakeUninstall(asio::io_context& io) : io_(io) {}
  Started Start() override {
    ++starts;
    if (failing) throw host::interop::IoException("no such program");
    return Started{"/var/log/uninstall.log",
                   base::StartTask(io_.get_executor(), WaitForEnd(ended.Token()))};
  }
  static asio::awaitable<void> WaitForEnd(base::CancellationToken token) {
    co_await base::WaitAsync(token);
  }
  asio::io_context& io_;
  base::CancellationSource ended;
  int starts = 0;
  bool failing = false;
};

class IndicatorMenuTest : public ::testing::Test {
 protected:
  std::shared_ptr<IndicatorMenu> Menu() {
    return std::make_shared<IndicatorMenu>(
        io_.get_executor(),
        [](base::CancellationToken) -> asio::awaitable<std::optional<SupportFileMade>> {
          co_return SupportFileMade{"f", {}};
        },
        [this](std::span<const uint8_t> bytes) {
          ++checks_;
          return bytes.size() == 32 && bytes[0] == 'A';
        },
        uninstall_, audit_, log_, clock_);
  }
  size_t Count(int id) {
    auto ids = loggers_.log->Ids();
    return static_cast<size_t>(std::count(ids.begin(), ids.end(), id));
  }

  asio::io_context io_;
  std::shared_ptr<host::ManualClock> clock_ = std::make_shared<host::ManualClock>();
  host::testing::MemoryLoggers loggers_;
  std::shared_ptr<supervision::IndicatorSupervisorLog> log_ =
      std::make_shared<supervision::IndicatorSupervisorLog>(loggers_.factory);
  std::shared_ptr<FakeUninstall> uninstall_ = std::make_shared<FakeUninstall>(io_);
  std::shared_ptr<support::testing::RecordingAuditTrail> audit_ =
      std::make_shared<support::testing::RecordingAuditTrail>();
  int checks_ = 0;
  const std::vector<uint8_t> good_ = std::vector<uint8_t>(32, 'A');
  const std::vector<uint8_t> bad_ = std::vector<uint8_t>(32, 'B');
};

TEST_F(IndicatorMenuTest, SupportFilesAreSpacedAMinuteFromTheLastStartUnlessCutShort) {
  auto menu = Menu();
  ASSERT_TRUE(menu->TryMakeSupportFile({}));
  EXPECT_FALSE(menu->TryMakeSupportFile({}));  // one is being made
  menu->SupportFileEnded(SupportFileEnd::Sent, nullptr);
  clock_->Advance(59s);
  EXPECT_FALSE(menu->TryMakeSupportFile({}));
  clock_->Advance(1s);
  ASSERT_TRUE(menu->TryMakeSupportFile({}));
  menu->SupportFileEnded(SupportFileEnd::Interrupted, nullptr);  // gives its start back
  ASSERT_TRUE(menu->TryMakeSupportFile({}));
  menu->SupportFileEnded(SupportFileEnd::NotMade,
                         std::make_exception_ptr(std::runtime_error("no room")));
  EXPECT_FALSE(menu->TryMakeSupportFile({}));  // a failed one still counts
  EXPECT_EQ(Count(629), 3u);
  EXPECT_EQ(Count(630), 1u);
  io_.run();
}

TEST_F(IndicatorMenuTest, ARefusalIsAnsweredWithoutACheckForASecondAndLoggedOnceAMinute) {
  auto menu = Menu();
  EXPECT_EQ(menu->Uninstall(bad_, "ACC"), pb::UNINSTALL_OUTCOME_NOT_AUTHORIZED);
  EXPECT_EQ(menu->Uninstall(good_, "ACC"), pb::UNINSTALL_OUTCOME_NOT_AUTHORIZED);  // unchecked
  EXPECT_EQ(checks_, 1);
  clock_->Advance(1500ms);
  EXPECT_EQ(menu->Uninstall(bad_, "ACC"), pb::UNINSTALL_OUTCOME_NOT_AUTHORIZED);
  EXPECT_EQ(checks_, 2);
  EXPECT_EQ(Count(631), 1u);
  clock_->Advance(60s);
  EXPECT_EQ(menu->Uninstall(bad_, "ACC"), pb::UNINSTALL_OUTCOME_NOT_AUTHORIZED);
  EXPECT_EQ(Count(631), 2u);
  EXPECT_EQ(uninstall_->starts, 0);
  EXPECT_TRUE(audit_->Events().empty());
}

TEST_F(IndicatorMenuTest, AnAuthorizedUninstallStartsOnceUntilItsProcessEnds) {
  auto menu = Menu();
  EXPECT_EQ(menu->Uninstall(good_, "ACC"), pb::UNINSTALL_OUTCOME_STARTED);
  EXPECT_EQ(menu->Uninstall(good_, "ACC"), pb::UNINSTALL_OUTCOME_STARTED);
  EXPECT_EQ(uninstall_->starts, 1);
  EXPECT_EQ(audit_->Events(),
            std::vector<support::AuditEvent>{support::LocalUninstallRequested{"ACC"}});
  EXPECT_EQ(loggers_.log->Lines().back(),
            "warn: TovanRemoteDesktop.Daemon.IndicatorSupervisorService[632] An administrator "
            "authorized Uninstall in the menu bar's menu: the uninstall is started, its output in "
            "/var/log/uninstall.log.");
  uninstall_->ended.Cancel();
  io_.run();
  EXPECT_EQ(Count(634), 1u);
  EXPECT_EQ(menu->Uninstall(good_, "ACC"), pb::UNINSTALL_OUTCOME_STARTED);
  EXPECT_EQ(uninstall_->starts, 2);
}

TEST_F(IndicatorMenuTest, AnUninstallThatCantStartIsAFailureTheMenuMayRetry) {
  auto menu = Menu();
  uninstall_->failing = true;
  EXPECT_EQ(menu->Uninstall(good_, "ACC"), pb::UNINSTALL_OUTCOME_FAILED);
  EXPECT_EQ(loggers_.log->Lines().back(),
            "fail: TovanRemoteDesktop.Daemon.IndicatorSupervisorService[633] An administrator "
            "authorized Uninstall in the menu bar's menu, but it couldn't be started (no such "
            "program).");
  uninstall_->failing = false;
  EXPECT_EQ(menu->Uninstall(good_, "ACC"), pb::UNINSTALL_OUTCOME_STARTED);
  EXPECT_THROW(menu->For(""), host::interop::ArgumentException);
}

TEST(IndicatorUpdatesTest, TheMenuShowsThePhaseAndWhileWaitingTheLastResult) {
  using update::UpdateCheckPhase;
  struct Case {
    UpdateCheckPhase phase;
    int32_t result;
    pb::IndicatorUpdateState shown;
  };
  const Case cases[] = {
      {UpdateCheckPhase::NotRunning, 0, pb::INDICATOR_UPDATE_STATE_UNSPECIFIED},
      {UpdateCheckPhase::Waiting, 0, pb::INDICATOR_UPDATE_STATE_IDLE},
      {UpdateCheckPhase::Waiting, 1, pb::INDICATOR_UPDATE_STATE_UP_TO_DATE},
      {UpdateCheckPhase::Waiting, 2, pb::INDICATOR_UPDATE_STATE_READY},
      {UpdateCheckPhase::Waiting, 3, pb::INDICATOR_UPDATE_STATE_INSTALLING},
      {UpdateCheckPhase::Waiting, 4, pb::INDICATOR_UPDATE_STATE_NOT_INSTALLED},
      {UpdateCheckPhase::Waiting, 5, pb::INDICATOR_UPDATE_STATE_UNSPECIFIED},
      {UpdateCheckPhase::Waiting, 6, pb::INDICATOR_UPDATE_STATE_CHECK_FAILED},
      {UpdateCheckPhase::Waiting, 7, pb::INDICATOR_UPDATE_STATE_CHECK_FAILED},
      {UpdateCheckPhase::Waiting, 14, pb::INDICATOR_UPDATE_STATE_NOT_INSTALLED},
      {UpdateCheckPhase::Requested, 1, pb::INDICATOR_UPDATE_STATE_CHECKING},
      {UpdateCheckPhase::Checking, 1, pb::INDICATOR_UPDATE_STATE_CHECKING},
      {UpdateCheckPhase::Downloading, 1, pb::INDICATOR_UPDATE_STATE_DOWNLOADING},
      {UpdateCheckPhase::WaitingForIdle, 2, pb::INDICATOR_UPDATE_STATE_READY},
      {UpdateCheckPhase::WaitingForIdle, 3, pb::INDICATOR_UPDATE_STATE_INSTALLING},
  };
  for (const Case& c : cases) {
    update::UpdateCheckSnapshot snapshot{c.phase, c.result, std::nullopt, 0};
    EXPECT_EQ(IndicatorUpdates::For(snapshot), c.shown)
        << update::LogName(c.phase) << " " << c.result;
  }
}

TEST(IndicatorUpdatesTest, ACheckIsAskedForOnlyWhileTheLoopWaits) {
  auto state = std::make_shared<update::UpdateCheckState>();
  int requested = 0;
  IndicatorUpdates updates(state, [&] { ++requested; });
  EXPECT_FALSE(updates.Request());
  state->Enter(update::UpdateCheckPhase::Waiting);
  EXPECT_TRUE(updates.Request());
  EXPECT_FALSE(updates.Request());  // already requested
  EXPECT_EQ(requested, 1);
}

class IndicatorAuthorizationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/trd-indicator-authorization-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  void WriteRight(const std::string& json) {
    std::filesystem::create_directories(root_ + "/db/rights");
    std::filesystem::permissions(root_ + "/db", std::filesystem::perms::owner_all);
    std::filesystem::permissions(root_ + "/db/rights", std::filesystem::perms::owner_all);
    std::string path = root_ + "/db/rights/" + IndicatorAuthorization::kUninstallRight;
    FILE* f = std::fopen(path.c_str(), "w");
    std::fputs(json.c_str(), f);
    std::fclose(f);
  }
  std::string root_;
  std::shared_ptr<platform::authorization::AuthorizationStore> store_ = nullptr;
  IndicatorAuthorization Authorization() {
    store_ =
        std::make_shared<platform::authorization::AuthorizationStore>(root_ + "/db", ::geteuid());
    return IndicatorAuthorization(store_);
  }
};

TEST_F(IndicatorAuthorizationTest, TheRightIsRegisteredWithItsRuleAndKeptToIt) {
  IndicatorAuthorization authorization = Authorization();
  const char* right = IndicatorAuthorization::kUninstallRight;
  const char* rule = IndicatorAuthorization::kUninstallRule;
  EXPECT_FALSE(authorization.Follows(right, rule));
  EXPECT_TRUE(authorization.Register(right, rule));
  EXPECT_TRUE(authorization.Follows(right, rule));
  // A rule that asks for nothing, two rules, or no rule class: not followed, and set again.
  for (const char* changed :
       {R"({"class":"rule","rule":"allow"})",
        R"({"class":"rule","rule":["authenticate-admin-nonshared","allow"]})",
        R"({"class":"user","rule":"authenticate-admin-nonshared"})", "not json"}) {
    WriteRight(changed);
    EXPECT_FALSE(authorization.Follows(right, rule)) << changed;
    EXPECT_TRUE(authorization.Register(right, rule)) << changed;
  }
  WriteRight(R"({"class":"rule","rule":"authenticate-admin-nonshared"})");
  EXPECT_TRUE(authorization.Follows(right, rule));
  EXPECT_THROW(authorization.Follows("", rule), host::interop::ArgumentException);
  EXPECT_THROW(authorization.Follows(right, ""), host::interop::ArgumentException);
}

TEST_F(IndicatorAuthorizationTest, OnlyARecordedFormOfTheRightLengthHolds) {
  IndicatorAuthorization authorization = Authorization();
  authorization.Register(IndicatorAuthorization::kUninstallRight,
                         IndicatorAuthorization::kUninstallRule);
  EXPECT_FALSE(
      authorization.Holds(std::vector<uint8_t>(31, 1), IndicatorAuthorization::kUninstallRight));
  EXPECT_FALSE(
      authorization.Holds(std::vector<uint8_t>(32, 1), IndicatorAuthorization::kUninstallRight));
}

}  // namespace
}  // namespace trd::daemon::ipc
