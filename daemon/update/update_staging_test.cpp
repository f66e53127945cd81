// The download and staging of an offered package from the local update service over real TLS,
// into a real updates folder.
#include "daemon/update/update_staging_impl.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/hex_text.h"
#include "base/test_support.h"
#include "daemon/host/socket_directory.h"
#include "daemon/update/testing/local_update_service.h"

namespace trd::daemon::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

::testing::Environment* const kAuthority =
    ::testing::AddGlobalTestEnvironment(new remote::testing::TestAuthorityEnvironment);

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Sha256Of(const std::string& bytes) {
  std::array<uint8_t, 32> digest{};
  SHA256(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), digest.data());
  return base::LowerHex(digest);
}

class UpdateStagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TRD_REQUIRE_TEST_AUTHORITY();
    dir_ = fs::temp_directory_path() / ("staging-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    package_ = std::string(200000, 'p') + "end";
    std::ofstream(dir_ / "u.pkg", std::ios::binary) << package_;
    service_.emplace();
    service_->Offer((dir_ / "u.pkg").string(), "1.4.0");
    folder_ = std::make_shared<UpdateFolder>(host::SocketDirectory::Open(dir_ / "db", ::geteuid()),
                                             UpdateFolder::kMaxPackageBytes);
    folder_->EnsureFolder();
    staging_.emplace(folder_, UpdateHttp::Create(host::AgentVersion(1, 2, 3, 4), "macOS"),
                     InstallerPublisher{"QK7VRX4D2M", false});
    offer_ = {host::AgentVersion(1, 4, 0, 0), Sha256Of(package_),
              static_cast<int64_t>(package_.size()),
              boost::urls::url(service_->BaseAddress() + "packages/u.pkg")};
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  DownloadResult Download(const UpdateOffer& offer) {
    return io_.Run([&] { return staging_->DownloadAsync(offer, {}); });
  }
  size_t Requests() {
    size_t n = 0;
    for (const std::string& line : service_->Received())
      n += line.find("packages/u.pkg") != std::string::npos;
    return n;
  }
  std::string Incoming() { return folder_->PathOf("incoming.pkg"); }

  fs::path dir_;
  std::string package_;
  std::optional<testing::LocalUpdateService> service_;
  std::shared_ptr<UpdateFolder> folder_;
  std::optional<UpdateStaging> staging_;
  UpdateOffer offer_;
  base::testing::IoThreads io_{2};
};

TEST_F(UpdateStagingTest, DownloadsOnceAndReusesTheMatchingPackage) {
  EXPECT_EQ(Download(offer_).Outcome, DownloadOutcome::Downloaded);
  EXPECT_EQ(Read(Incoming()), package_);
  EXPECT_FALSE(fs::exists(folder_->PathOf("incoming.part")));
  EXPECT_EQ(Download(offer_).Outcome, DownloadOutcome::Downloaded);
  EXPECT_EQ(Requests(), 1u);

  // The right size with another digest is fetched again and replaced.
  std::string stale = package_;
  stale[0] = 'q';
  std::ofstream(Incoming(), std::ios::binary) << stale;
  EXPECT_EQ(Download(offer_).Outcome, DownloadOutcome::Downloaded);
  EXPECT_EQ(Read(Incoming()), package_);
  EXPECT_EQ(Requests(), 2u);

  // A link in its place is never read; the download replaces the link itself.
  fs::remove(Incoming());
  std::ofstream(dir_ / "elsewhere", std::ios::binary) << package_;
  fs::create_symlink(dir_ / "elsewhere", Incoming());
  EXPECT_EQ(Download(offer_).Outcome, DownloadOutcome::Downloaded);
  EXPECT_EQ(Requests(), 3u);
  EXPECT_FALSE(fs::is_symlink(Incoming()));
}

TEST_F(UpdateStagingTest, RefusesWhatIsNotTheOffer) {
  std::ofstream(Incoming(), std::ios::binary) << "kept";
  UpdateOffer wrong_hash = offer_;
  wrong_hash.Sha256 = std::string(64, 'a');
  UpdateOffer longer = offer_;
  longer.Size += 10;
  const struct {
    const char* what;
    std::string plan;
    UpdateOffer offer;
    DownloadOutcome outcome;
    std::string problem;
  } cases[] = {
      {"not found", R"([{"status":404}])", offer_, DownloadOutcome::Failed, "HTTP 404"},
      {"another declared size", R"([{"contentLength":7}])", offer_, DownloadOutcome::Failed,
       "not the size offered"},
      {"past the size without a length", R"([{"chunked":true,"padTo":200004}])", offer_,
       DownloadOutcome::Failed, "more than the size offered"},
      {"ends early", R"([{"chunked":true}])", longer, DownloadOutcome::Failed,
       "less than the size offered"},
      {"cut off", R"([{"truncateTo":1000}])", offer_, DownloadOutcome::Failed,
       "the connection or the file broke"},
      {"another digest", "[]", wrong_hash, DownloadOutcome::HashMismatch,
       "not the SHA-256 offered"},
  };
  for (const auto& c : cases) {
    service_->Plan("packages/u.pkg", c.plan);
    DownloadResult result = Download(c.offer);
    EXPECT_EQ(result.Outcome, c.outcome) << c.what;
    EXPECT_EQ(result.Problem, c.problem) << c.what;
    EXPECT_FALSE(fs::exists(folder_->PathOf("incoming.part"))) << c.what;
    EXPECT_EQ(Read(Incoming()), "kept") << c.what;
  }
}

TEST_F(UpdateStagingTest, ADownloadPastItsLimitFailsWithTheLimitInMinutes) {
  service_->Plan("packages/u.pkg", R"([{"stallBody":true}])");
  auto http = UpdateHttp::Create(host::AgentVersion(1, 2, 3, 4), "macOS");
  const std::string partial = (dir_ / "partial").string();
  DownloadResult result = io_.Run([&] {
    return InstallerDownload::FetchAsync(
        http, offer_,
        [&] { return ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); },
        std::chrono::milliseconds(1500), {});
  });
  EXPECT_EQ(result.Outcome, DownloadOutcome::Failed);
  EXPECT_EQ(result.Problem, "not downloaded within 0 minutes");
  EXPECT_EQ(InstallerDownload::TimeLimitText(InstallerDownload::kTimeLimit),
            "not downloaded within 30 minutes");
}

TEST_F(UpdateStagingTest, StaysOutWhileAnUpdaterHoldsTheLock) {
  std::ofstream(Incoming(), std::ios::binary) << package_;
  base::UniqueDescriptor other(::open(folder_->Lock().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(::flock(other.Get(), LOCK_EX | LOCK_NB), 0);
  DownloadResult held = Download(offer_);
  EXPECT_EQ(held.Outcome, DownloadOutcome::Failed);
  EXPECT_EQ(held.Problem, "an updater is running");
  EXPECT_FALSE(staging_->OpenIncoming());
  staging_->DiscardIncoming();
  EXPECT_TRUE(fs::exists(Incoming()));
  other.Reset();

  // The opened package holds the lock until it is released.
  std::unique_ptr<IInstallerFile> opened = staging_->OpenIncoming();
  ASSERT_TRUE(opened);
  EXPECT_TRUE(folder_->UpdaterRunning());
  opened.reset();
  EXPECT_FALSE(folder_->UpdaterRunning());
  staging_->DiscardIncoming();
  EXPECT_FALSE(fs::exists(Incoming()));
}

}  // namespace
}  // namespace trd::daemon::update
