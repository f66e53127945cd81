// One update check against the local update service, for each step of its order, with the
// real registry of sessions on a manual clock; the download and the updater are stand-ins
// that answer as each test says.
#include "daemon/update/update_check.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <future>

#include "base/one_shot.h"
#include "base/test_support.h"
#include "base/test_wait.h"
#include "daemon/host/testing/memory_log.h"
#include "daemon/host/testing/temp_dir.h"
#include "daemon/update/testing/local_update_service.h"
#include "daemon/update/update_http.h"

namespace trd::daemon::update {
namespace {

using namespace std::chrono_literals;
using base::testing::WaitUntil;
using host::AgentVersion;

::testing::Environment* const kAuthority =
    ::testing::AddGlobalTestEnvironment(new remote::testing::TestAuthorityEnvironment);

const AgentVersion kRunning(1, 4, 0, 0);
const AgentVersion kOffered(1, 4, 0, 7);
constexpr char kTeam[] = "QK7VRX4D2M";
const std::string kDigest(64, 'a');

// The download and inspection as a test scripts them.
class ScriptedStaging final : public IUpdateStaging {
 public:
  ScriptedStaging(std::shared_ptr<const UpdateFolder> folder,
                  std::shared_ptr<UpdateCheckState> state)
      : folder_(std::move(folder)), state_(std::move(state)) {}

  bool UpdaterRunning() override { return folder_->UpdaterRunning(); }
  boost::asio::awaitable<DownloadResult> DownloadAsync(UpdateOffer offer,
                                                       base::CancellationToken) override {
    std::lock_guard lock(mutex_);
    offers_.push_back(offer);
    phases_.push_back(state_->Snapshot().Phase);
    co_return download;
  }
  std::unique_ptr<IInstallerFile> OpenIncoming() override {
    if (!present) return nullptr;
    struct File final : IInstallerFile {
      InstallerFacts facts;
      InstallerFacts Inspect() override { return facts; }
    };
    auto file = std::make_unique<File>();
    file->facts = facts;
    return file;
  }
  void DiscardIncoming() override { ++discarded; }

  std::vector<UpdateOffer> Offers() {
    std::lock_guard lock(mutex_);
    return offers_;
  }
  // The check's phase at each download.
  std::vector<UpdateCheckPhase> Phases() {
    std::lock_guard lock(mutex_);
    return phases_;
  }

  DownloadResult download{DownloadOutcome::Downloaded, std::nullopt};
  bool present = true;
  InstallerFacts facts;
  std::atomic<int> discarded = 0;

 private:
  std::shared_ptr<const UpdateFolder> folder_;
  std::shared_ptr<UpdateCheckState> state_;
  std::mutex mutex_;
  std::vector<UpdateOffer> offers_;
  std::vector<UpdateCheckPhase> phases_;
};

// An updater that ends when the test says so.
class ScriptedStarter final : public IUpdaterStarter {
 public:
  boost::asio::awaitable<UpdaterStart> StartAsync(const UpdaterRequest& request) override {
    requests.push_back(request);
    if (refuse) co_return UpdaterStart::Refused(*refuse);
    const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
    UpdaterStart start = UpdaterStart::Running(base::StartTask(executor, Until(exited)));
    co_return start;
  }
  static boost::asio::awaitable<void> Until(base::OneShot ended) { co_await ended.WaitAsync(); }
  std::optional<std::string> refuse;
  base::OneShot exited;
  std::vector<UpdaterRequest> requests;
};

class UpdateCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TRD_REQUIRE_TEST_AUTHORITY();
    service_.emplace();
    folder_ = std::make_shared<UpdateFolder>(host::SocketDirectory::Open(dir_ / "db", ::getuid()),
                                             UpdateFolder::kMaxPackageBytes);
    folder_->EnsureFolder();
    records_ = std::make_shared<UpdateRecordFile>(folder_);
    staging_ = std::make_shared<ScriptedStaging>(folder_, state_);
    staging_->facts = Trusted();
    check_ = MakeCheck();
    package_ = dir_ / "agent.pkg";
    std::ofstream(package_) << std::string(1000, 'p');
    // The offer names the digest the scripted inspection finds.
    service_->Offer(package_, "1.4.0+7", {"--sha256", kDigest});
  }
  // An updater the case left running exits, so that its wait doesn't outlive the case.
  void TearDown() override { starter_->exited.Fire(); }

  std::unique_ptr<UpdateCheck> MakeCheck() {
    return std::make_unique<UpdateCheck>(
        std::make_shared<FirmwareClient>(UpdateHttp::Create(kRunning, "macOS")), staging_,
        std::make_shared<ActiveSessionsGate>(sessions_), starter_, state_,
        std::make_shared<UpdateCheckLog>(loggers_.factory), clock_,
        InstallerPublisher{kTeam, false}, [records = records_] { return records->TryRead(); });
  }
  UpdateSource Source() const {
    return UpdateSource{boost::urls::url(service_->BaseAddress()), "tovan-remote-agent-mac",
                        "0123456789abcdef0123456789abcdef", "macos"};
  }
  // Facts of the offered package, trusted.
  InstallerFacts Trusted() const {
    return InstallerFacts{1000, kDigest, SignatureStatus::Valid, kTeam, kOffered};
  }
  std::future<bool> Start() {
    return io_.Start([this]() { return check_->RunAsync(Source(), kRunning, 6h, {}); });
  }
  bool Run() {
    std::future<bool> done = Start();
    EXPECT_EQ(done.wait_for(base::testing::kGenerous), std::future_status::ready);
    return done.get();
  }
  std::vector<int> Logged() {
    std::vector<int> ids = loggers_.log->Ids();
    std::vector<int> fresh(ids.begin() + static_cast<long>(logged_), ids.end());
    logged_ = ids.size();
    return fresh;
  }
  remote::ActiveSessions::Registration Viewer() {
    return sessions_->Register(
        "Ada", sessions::AllowedOperations::View, [](sessions::SessionEndReason) {}, false,
        std::nullopt);
  }
  std::pair<int32_t, std::optional<AgentVersion>> Result() const { return state_->Current(); }
  std::string LastLine() const { return loggers_.log->Lines().back(); }

  host::testing::TempDir dir_;
  std::optional<testing::LocalUpdateService> service_;
  std::string package_;
  std::shared_ptr<host::ManualClock> clock_ = std::make_shared<host::ManualClock>();
  std::shared_ptr<remote::ActiveSessions> sessions_ =
      std::make_shared<remote::ActiveSessions>(clock_);
  std::shared_ptr<UpdateCheckState> state_ = std::make_shared<UpdateCheckState>();
  host::testing::MemoryLoggers loggers_;
  std::shared_ptr<UpdateFolder> folder_;
  std::shared_ptr<UpdateRecordFile> records_;
  std::shared_ptr<ScriptedStaging> staging_;
  std::shared_ptr<ScriptedStarter> starter_ = std::make_shared<ScriptedStarter>();
  std::unique_ptr<UpdateCheck> check_;
  base::testing::IoThreads io_{2};
  size_t logged_ = 0;
};

TEST_F(UpdateCheckTest, ARunningUpdaterMeansNoCheckNow) {
  state_->Set(pb::UPDATE_CHECK_RESULT_UP_TO_DATE, std::nullopt);
  std::optional<UpdateLock> updater = folder_->TryLock();
  EXPECT_TRUE(Run());
  EXPECT_EQ(Logged(), std::vector<int>{1704});
  EXPECT_EQ(Result().first, pb::UPDATE_CHECK_RESULT_UP_TO_DATE);
  EXPECT_TRUE(service_->Received().empty());
  EXPECT_EQ(state_->Snapshot().Phase, UpdateCheckPhase::Waiting);
}

TEST_F(UpdateCheckTest, AnUnreachableServiceAndAnAnswerThatCantBeUsedFail) {
  service_->Plan("api/v2/firmware-latest", R"([{"status":503},{"status":200,"body":"{}"}])");
  EXPECT_FALSE(Run());
  EXPECT_EQ(Logged(), std::vector<int>{1705});
  EXPECT_EQ(LastLine(),
            "warn: TovanRemoteDesktop.Daemon.UpdateService[1705] The update service didn't "
            "answer: HTTP 503.");
  EXPECT_EQ(Result(), std::make_pair(int32_t{pb::UPDATE_CHECK_RESULT_UNREACHABLE},
                                     std::optional<AgentVersion>()));
  EXPECT_FALSE(Run());
  EXPECT_EQ(Logged(), std::vector<int>{1706});
  EXPECT_EQ(LastLine(),
            "warn: TovanRemoteDesktop.Daemon.UpdateService[1706] The update service's answer "
            "couldn't be used: no _embedded.firmware list.");
  EXPECT_EQ(Result().first, pb::UPDATE_CHECK_RESULT_ANSWER_INVALID);
  EXPECT_TRUE(staging_->Offers().empty());
}

TEST_F(UpdateCheckTest, NoReleaseOrNoneNewerIsUpToDate) {
  for (const char* version : {"1.4.0", "1.3.9+99"}) {
    service_->Offer(package_, version);
    EXPECT_TRUE(Run());
    EXPECT_EQ(Logged(), std::vector<int>{1707});
    EXPECT_EQ(Result().first, pb::UPDATE_CHECK_RESULT_UP_TO_DATE);
  }
  EXPECT_EQ(LastLine(),
            "info: TovanRemoteDesktop.Daemon.UpdateService[1707] Up to date: 1.4.0.0 is "
            "installed, the latest release for this machine is 1.3.9.99.");
  service_->OfferNothing();
  EXPECT_TRUE(Run());
  EXPECT_EQ(Logged(), std::vector<int>{1708});
  EXPECT_EQ(Result().first, pb::UPDATE_CHECK_RESULT_UP_TO_DATE);
  EXPECT_TRUE(staging_->Offers().empty());
}

TEST_F(UpdateCheckTest, AVersionThatRolledBackHereIsntTriedAgainButTheNextIs) {
  records_->Write(UpdateRecord{pb::UPDATE_OUTCOME_ROLLED_BACK, kOffered,
                               *FinishedTime::TryParse("2026-03-01T22:15:09.1234567+01:00")});
  EXPECT_TRUE(Run());
  EXPECT_EQ(Logged(), std::vector<int>{1717});
  EXPECT_EQ(LastLine(),
            "warn: TovanRemoteDesktop.Daemon.UpdateService[1717] 1.4.0.7 is offered, and this "
            "Mac's last update to it ended RolledBack: it isn't tried again, and the next "
            "version is.");
  EXPECT_EQ(Result(), std::make_pair(int32_t{pb::UPDATE_CHECK_RESULT_NOT_INSTALLED},
                                     std::optional(kOffered)));
  EXPECT_TRUE(staging_->Offers().empty());

  service_->Offer(package_, "1.4.0+8");
  staging_->download = {DownloadOutcome::Failed, "HTTP 404"};
  EXPECT_FALSE(Run());
  ASSERT_EQ(staging_->Offers().size(), 1u);
  EXPECT_EQ(staging_->Offers()[0].Version, AgentVersion(1, 4, 0, 8));
}

TEST_F(UpdateCheckTest, AnOfferRefusedForGoodIsntDownloadedAgainUntilTheDaemonRestarts) {
  staging_->download = {DownloadOutcome::HashMismatch, "not the SHA-256 offered"};
  EXPECT_FALSE(Run());
  EXPECT_EQ(Logged(), (std::vector<int>{1709, 1710}));
  EXPECT_EQ(LastLine(),
            "warn: TovanRemoteDesktop.Daemon.UpdateService[1710] The installer of 1.4.0.7 wasn't "
            "downloaded: HashMismatch, not the SHA-256 offered.");
  EXPECT_EQ(Result(), std::make_pair(int32_t{pb::UPDATE_CHECK_RESULT_HASH_MISMATCH},
                                     std::optional(kOffered)));
  EXPECT_TRUE(Run());
  EXPECT_EQ(Logged(), std::vector<int>{1718});
  EXPECT_EQ(LastLine(),
            "warn: TovanRemoteDesktop.Daemon.UpdateService[1718] The installer of 1.4.0.7 "
            "offered is the one rejected before (HashMismatch): it isn't downloaded again until "
            "another is offered.");
  EXPECT_EQ(Result().first, pb::UPDATE_CHECK_RESULT_HASH_MISMATCH);
  EXPECT_EQ(staging_->Offers().size(), 1u);
  check_ = MakeCheck();  // the daemon started again
  EXPECT_FALSE(Run());
  EXPECT_EQ(staging_->Offers().size(), 2u);
}

TEST_F(UpdateCheckTest, ADownloadThatBrokeOffIsTriedAgain) {
  staging_->download = {DownloadOutcome::Failed, "the connection or the file broke"};
  EXPECT_FALSE(Run());
  EXPECT_EQ(Result().first, pb::UPDATE_CHECK_RESULT_DOWNLOAD_FAILED);
  EXPECT_FALSE(Run());
  EXPECT_EQ(staging_->Offers().size(), 2u);
  EXPECT_EQ(staging_->Phases()[0], UpdateCheckPhase::Downloading);
  const UpdateOffer offer = staging_->Offers()[0];
  EXPECT_EQ(offer.Size, 1000);
  EXPECT_EQ(offer.Download.buffer(), service_->BaseAddress() + "packages/agent.pkg");
  // Gone after the download: not remembered either.
  staging_->download = {DownloadOutcome::Downloaded, std::nullopt};
  staging_->present = false;
  EXPECT_FALSE(Run());
  EXPECT_EQ(LastLine(),
            "warn: TovanRemoteDesktop.Daemon.UpdateService[1710] The installer of 1.4.0.7 wasn't "
            "downloaded: Failed, gone after downloading.");
  EXPECT_FALSE(Run());
  EXPECT_EQ(staging_->Offers().size(), 4u);
}

TEST_F(UpdateCheckTest, ARejectedPackageIsRemovedAndRefusedForGoodOnlyUnderADefiniteSignature) {
  InstallerFacts wrong = Trusted();
  wrong.Signer = "OTHERTEAM1";
  wrong.FileVersion.reset();
  staging_->facts = wrong;
  EXPECT_FALSE(Run());
  EXPECT_EQ(LastLine(),
            "fail: TovanRemoteDesktop.Daemon.UpdateService[1711] The installer of 1.4.0.7 was "
            "rejected: WrongPublisher (signature Valid, signed by OTHERTEAM1, version (null)). It "
            "was removed; nothing installs.");
  EXPECT_EQ(staging_->discarded, 1);
  EXPECT_EQ(Result().first, pb::UPDATE_CHECK_RESULT_WRONG_PUBLISHER);
  EXPECT_TRUE(Run());  // refused for good
  EXPECT_EQ(Logged().back(), 1718);

  // A status that another look could judge otherwise is tried again.
  check_ = MakeCheck();
  staging_->facts.Signature = SignatureStatus::Unknown;
  EXPECT_FALSE(Run());
  EXPECT_EQ(Result().first, pb::UPDATE_CHECK_RESULT_SIGNATURE_REJECTED);
  EXPECT_FALSE(Run());
  EXPECT_EQ(staging_->Offers().size(), 3u);
}

TEST(UpdateCheckRejectionTest, VerdictsMapToResultsAndFinality) {
  using V = InstallerVerdict;
  using S = SignatureStatus;
  const struct {
    V verdict;
    S signature;
    bool version_read;
    pb::UpdateCheckResult result;
    bool final;
  } cases[] = {
      {V::HashMismatch, S::Valid, true, pb::UPDATE_CHECK_RESULT_HASH_MISMATCH, true},
      {V::SignatureRejected, S::NotSigned, false, pb::UPDATE_CHECK_RESULT_SIGNATURE_REJECTED, true},
      {V::SignatureRejected, S::Revoked, false, pb::UPDATE_CHECK_RESULT_SIGNATURE_REJECTED, true},
      {V::SignatureRejected, S::Untrusted, false, pb::UPDATE_CHECK_RESULT_SIGNATURE_REJECTED,
       false},
      {V::SignatureRejected, S::Unknown, false, pb::UPDATE_CHECK_RESULT_SIGNATURE_REJECTED, false},
      {V::SignatureRejected, S::RevocationUnknown, false,
       pb::UPDATE_CHECK_RESULT_REVOCATION_UNKNOWN, false},
      {V::WrongPublisher, S::Valid, false, pb::UPDATE_CHECK_RESULT_WRONG_PUBLISHER, true},
      {V::VersionMismatch, S::Valid, true, pb::UPDATE_CHECK_RESULT_VERSION_MISMATCH, true},
      {V::VersionMismatch, S::Valid, false, pb::UPDATE_CHECK_RESULT_VERSION_MISMATCH, false},
      {V::NotNewer, S::Valid, true, pb::UPDATE_CHECK_RESULT_VERSION_MISMATCH, true},
      {V::Empty, S::Invalid, false, pb::UPDATE_CHECK_RESULT_DOWNLOAD_FAILED, true},
      {V::TooLarge, S::AssessmentRejected, false, pb::UPDATE_CHECK_RESULT_DOWNLOAD_FAILED, true},
  };
  for (const auto& c : cases) {
    InstallerFacts facts{1, std::nullopt, c.signature, std::nullopt, std::nullopt};
    if (c.version_read) facts.FileVersion = kOffered;
    SCOPED_TRACE(::testing::Message() << LogName(c.verdict) << " " << LogName(c.signature));
    EXPECT_EQ(UpdateCheck::Rejection(c.verdict, c.signature), c.result);
    EXPECT_EQ(UpdateCheck::Final(c.verdict, facts), c.final);
  }
}

TEST_F(UpdateCheckTest, TheUpdaterStartsOnlyOnceNoViewerIsConnectedAndSessionsWaitForIt) {
  remote::ActiveSessions::Registration viewer = Viewer();
  std::future<bool> check = Start();
  ASSERT_TRUE(
      WaitUntil([&] { return Result().first == pb::UPDATE_CHECK_RESULT_WAITING_FOR_IDLE; }));
  EXPECT_EQ(state_->Snapshot().Phase, UpdateCheckPhase::WaitingForIdle);
  EXPECT_EQ(Result().second, kOffered);
  EXPECT_FALSE(sessions_->UpdateHeld());
  EXPECT_TRUE(starter_->requests.empty());
  // Another viewer comes and goes: still no hold while the first is connected.
  Viewer().Dispose();
  ASSERT_TRUE(clock_->AwaitDelaysAsked(1));
  EXPECT_FALSE(sessions_->UpdateHeld());

  viewer.Dispose();
  ASSERT_TRUE(WaitUntil([&] { return Result().first == pb::UPDATE_CHECK_RESULT_UPDATING; }));
  EXPECT_TRUE(sessions_->UpdateHeld());
  EXPECT_TRUE(Viewer().Ended());  // new sessions are declined while it runs
  ASSERT_EQ(starter_->requests.size(), 1u);
  EXPECT_EQ(starter_->requests[0], (UpdaterRequest{kOffered, std::string(64, 'a')}));
  starter_->exited.Fire();
  ASSERT_EQ(check.wait_for(base::testing::kGenerous), std::future_status::ready);
  EXPECT_FALSE(check.get());
  EXPECT_EQ(Result(), std::make_pair(int32_t{pb::UPDATE_CHECK_RESULT_NOT_INSTALLED},
                                     std::optional(kOffered)));
  EXPECT_FALSE(sessions_->UpdateHeld());
  EXPECT_FALSE(Viewer().Ended());
  const std::vector<int> logged = Logged();
  EXPECT_EQ(logged, (std::vector<int>{1709, 1712, 1714, 1715}));
  EXPECT_EQ(std::count(logged.begin(), logged.end(), 1712), 1);
}

TEST_F(UpdateCheckTest, SixHoursWithoutAnIdleMomentEndTheCheckAsASuccess) {
  remote::ActiveSessions::Registration viewer = Viewer();
  std::future<bool> check = Start();
  ASSERT_TRUE(clock_->AwaitDelaysAsked(1));
  EXPECT_EQ(clock_->DelaysAsked()[0], 6h);
  clock_->Advance(6h);
  ASSERT_EQ(check.wait_for(base::testing::kGenerous), std::future_status::ready);
  EXPECT_TRUE(check.get());
  EXPECT_EQ(Result().first, pb::UPDATE_CHECK_RESULT_WAITING_FOR_IDLE);
  EXPECT_FALSE(sessions_->UpdateHeld());
  EXPECT_TRUE(starter_->requests.empty());
}

TEST_F(UpdateCheckTest, AnUpdaterThatDoesntStartOrOutlivesTheHourLetsSessionsIn) {
  starter_->refuse = "an update is running already";
  EXPECT_FALSE(Run());
  EXPECT_EQ(LastLine(),
            "fail: TovanRemoteDesktop.Daemon.UpdateService[1713] The updater for 1.4.0.7 didn't "
            "start: an update is running already.");
  EXPECT_EQ(Result().first, pb::UPDATE_CHECK_RESULT_UPDATER_NOT_STARTED);
  EXPECT_FALSE(sessions_->UpdateHeld());

  starter_->refuse.reset();
  std::future<bool> check = Start();
  ASSERT_TRUE(WaitUntil([&] { return Result().first == pb::UPDATE_CHECK_RESULT_UPDATING; }));
  ASSERT_TRUE(clock_->AwaitDelaysAsked(1));
  EXPECT_EQ(clock_->DelaysAsked()[0], 1h);
  clock_->Advance(1h);
  ASSERT_EQ(check.wait_for(base::testing::kGenerous), std::future_status::ready);
  EXPECT_FALSE(check.get());
  EXPECT_EQ(Result().first, pb::UPDATE_CHECK_RESULT_NOT_INSTALLED);
  EXPECT_FALSE(sessions_->UpdateHeld());
}

}  // namespace
}  // namespace trd::daemon::update
