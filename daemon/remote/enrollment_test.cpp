// Enrollment against the local backend over real TLS, with the keychain stand-in in a
// temporary folder.
#include "daemon/remote/enrollment.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/test_support.h"
#include "daemon/host/testing/memory_log.h"
#include "daemon/remote/testing/local_backend.h"
#include "daemon/support/testing/recording_audit_trail.h"
#include "platform/keychain/keychain.h"

namespace trd::daemon::remote {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing::LocalBackend;
using testing::TestAuthorityEnvironment;

::testing::Environment* const kAuthority =
    ::testing::AddGlobalTestEnvironment(new TestAuthorityEnvironment);

const std::vector<uint8_t> kKey(16, 0x3C);

class EnrollmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TestAuthorityEnvironment::Unavailable().empty()) {
      GTEST_SKIP() << TestAuthorityEnvironment::Unavailable();
    }
    std::string pattern = (fs::temp_directory_path() / "trd-enrollment-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    backend_ = std::make_unique<LocalBackend>();
    store_ = std::make_shared<MachineCredentialKeychain>(Keychain(), "daemon");
    enrollment_ = Make(std::make_shared<RegistrationClient>(
        boost::urls::url(backend_->BaseAddress()), host::AgentVersion(1, 2, 3, 4), 1,
        std::chrono::seconds(2)));
  }
  void TearDown() override {
    if (!folder_.empty()) fs::remove_all(folder_);
  }

  std::string Keychain() const { return folder_ + "/System.keychain"; }

  std::shared_ptr<Enrollment> Make(std::shared_ptr<IRegistrationApi> api) {
    static const AgentInfo agent =
        AgentInfo::Of(host::AgentVersion(1, 2, 3, 4), AgentPlatform::MacOS,
                      SystemVersion{14, 5, std::nullopt}, ProcessorArchitecture::Arm64);
    return std::make_shared<Enrollment>(
        store_, std::move(api), &agent,
        [] {
          return AgentCapabilities{true, true, true, false};
        },
        [this] {
          AgentNetwork n;
          n.MacAddresses = {mac_};
          return n;
        },
        audit_, std::make_shared<EnrollmentLog>(loggers_.factory));
  }

  pb::EnrollOutcome Enroll(std::string token, std::optional<std::vector<uint8_t>> key = {},
                           bool removal = false) {
    base::testing::IoThreads io;
    return io.Run([&]() -> asio::awaitable<pb::EnrollOutcome> {
      std::optional<std::span<const uint8_t>> k;
      if (key) k = std::span<const uint8_t>(*key);
      co_return co_await enrollment_->EnrollAsync(token, "AAAA1111-2222-3333-4444-555566667777", k,
                                                  removal, {});
    });
  }
  std::vector<int> Ids() const { return loggers_.log->Ids(); }
  bool Logged(int id) const {
    const auto ids = Ids();
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }
  // The request bodies the backend received.
  std::vector<std::string> Received() const { return backend_->Received(); }

  std::string folder_;
  std::string mac_ = "aa:bb:cc:00:00:01";
  std::unique_ptr<LocalBackend> backend_;
  std::shared_ptr<MachineCredentialKeychain> store_;
  std::shared_ptr<support::testing::RecordingAuditTrail> audit_ =
      std::make_shared<support::testing::RecordingAuditTrail>();
  host::testing::MemoryLoggers loggers_;
  std::shared_ptr<Enrollment> enrollment_;
};

TEST_F(EnrollmentTest, EnrollsWithATokenEndToEnd) {
  EXPECT_EQ(enrollment_->State(), pb::ENROLLMENT_STATE_UNENROLLED);
  const base::OneShot change = enrollment_->NextChange();
  const std::string token = backend_->IssueToken();
  EXPECT_EQ(Enroll(token), pb::ENROLL_OUTCOME_ENROLLED);
  EXPECT_TRUE(change.Fired());
  EXPECT_EQ(enrollment_->State(), pb::ENROLLMENT_STATE_ENROLLED);
  EXPECT_EQ(enrollment_->DeviceId(), "aa:bb:cc:00:00:01");
  EXPECT_EQ(enrollment_->AccessKeyId(), std::nullopt);
  EXPECT_FALSE(enrollment_->AccessKeyProtected());
  const auto kept = store_->Read();
  ASSERT_TRUE(kept);
  EXPECT_EQ(AbsoluteForm(*kept->Backend), backend_->BaseAddress());
  EXPECT_NE(backend_->Devices().find(std::string(kept->Token->Token())), std::string::npos);
  ASSERT_EQ(audit_->Events().size(), 1u);
  const auto enrolled = std::get<support::DeviceEnrolled>(audit_->Events()[0]);
  EXPECT_EQ(enrolled.AccountSid, "AAAA1111-2222-3333-4444-555566667777");
  EXPECT_FALSE(enrolled.Replaced);
  EXPECT_TRUE(enrolled.HostId.has_value());
  EXPECT_EQ(Ids(), std::vector<int>{209});
  // The request: the agent, its capabilities, the MAC address, and no key requirement kept.
  const auto received = Received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_NE(
      received[0].find(
          R"x("body":{"registrationToken":"(token)","agent":{"version":"1.2.3.4","platform":"macos","osVersion":"14.5","arch":"arm64"},"capabilities":{"desktop":true,"input":true,"clipboard":true,"privilegedControl":false},"macAddresses":["aa:bb:cc:00:00:01"],"accessKeyRequired":false})x"),
      std::string::npos)
      << received[0];
  // The access for the relay, and the setting for the report.
  base::testing::IoThreads io;
  const auto access = io.Run([&]() { return enrollment_->GetAccessAsync({}); });
  ASSERT_TRUE(access);
  EXPECT_EQ(access->Credential->Token(), kept->Token->Token());
  const auto setting = io.Run([&]() { return enrollment_->GetAccessKeySettingAsync({}); });
  ASSERT_TRUE(setting);
  EXPECT_FALSE(setting->Required);

  // No token or credential byte in any log line.
  for (const std::string& line : loggers_.log->Lines()) {
    EXPECT_EQ(line.find(token), std::string::npos) << line;
    EXPECT_EQ(line.find(std::string(kept->Token->Token())), std::string::npos) << line;
  }
}

TEST_F(EnrollmentTest, RefusalsAndFailuresOfTheRegistration) {
  struct Case {
    std::string step;  // "" for an unknown token answered by the backend itself
    pb::EnrollOutcome outcome;
    int event;
  };
  const Case cases[] = {
      {"", pb::ENROLL_OUTCOME_TOKEN_REJECTED, 207},
      {R"({"status":400,"body":{"error":"malformed"}})", pb::ENROLL_OUTCOME_REQUEST_REFUSED, 207},
      {R"({"status":403,"body":{"error":"deviceRevoked"}})", pb::ENROLL_OUTCOME_DEVICE_REVOKED,
       207},
      {R"({"status":429,"body":{"error":"tooManyRequests"}})", pb::ENROLL_OUTCOME_TOO_MANY_ATTEMPTS,
       207},
      {R"({"status":409,"body":{"error":"wrongDevice"}})", pb::ENROLL_OUTCOME_WRONG_DEVICE, 207},
      {R"({"status":503,"body":"down"})", pb::ENROLL_OUTCOME_BACKEND_UNREACHABLE, 206},
      {R"({"status":201,"body":"{}"})", pb::ENROLL_OUTCOME_ANSWER_INVALID, 208},
      {R"({"status":201,"body":"0123456789","breakBody":true})", pb::ENROLL_OUTCOME_ANSWER_INVALID,
       208},
      {R"({"stall":true})", pb::ENROLL_OUTCOME_BACKEND_UNREACHABLE, 205},
  };
  for (const Case& c : cases) {
    loggers_.log->Clear();
    if (!c.step.empty()) backend_->Plan("v1/agent/register", "[" + c.step + "]");
    const std::string token = c.step.empty() ? std::string(43, 'u') : backend_->IssueToken();
    EXPECT_EQ(Enroll(token), c.outcome) << c.step;
    EXPECT_EQ(Ids(), std::vector<int>{c.event}) << c.step;
  }
  const auto lines = loggers_.log->Lines();
  EXPECT_NE(lines[0].find("didn't answer (no answer within 2 s)"), std::string::npos) << lines[0];
  EXPECT_EQ(enrollment_->State(), pb::ENROLLMENT_STATE_UNENROLLED);
  EXPECT_TRUE(audit_->Events().empty());
  // The answer that broke off after 201.
  backend_->Plan("v1/agent/register", R"([{"status":201,"body":"0123456789","breakBody":true}])");
  loggers_.log->Clear();
  Enroll(backend_->IssueToken());
  EXPECT_NE(loggers_.log->Lines()[0].find("(the answer broke off: the connection broke)"),
            std::string::npos);
}

TEST_F(EnrollmentTest, RefusedBeforeAnyRequest) {
  for (const std::string& token : {std::string(42, 'a'), std::string(44, 'a'),
                                   std::string(42, 'a') + "+", std::string(42, 'a') + "="}) {
    EXPECT_EQ(Enroll(token), pb::ENROLL_OUTCOME_TOKEN_REJECTED);
  }
  EXPECT_EQ(Ids(), (std::vector<int>{204, 204, 204, 204}));
  EXPECT_TRUE(Received().empty());
  enrollment_ = Make(nullptr);
  EXPECT_EQ(Enroll(backend_->IssueToken()), pb::ENROLL_OUTCOME_NOT_AVAILABLE);
  EXPECT_EQ(Ids().back(), 202);
  EXPECT_THROW(Enroll(backend_->IssueToken(), kKey, true), host::interop::ArgumentException);
  EXPECT_THROW(Enroll(backend_->IssueToken(), std::vector<uint8_t>(15)),
               host::interop::ArgumentException);
}

TEST_F(EnrollmentTest, ASecondEnrollmentMeanwhileIsBusy) {
  // The first enrollment's answer waits for the test's go-ahead: on a loaded machine any fixed
  // delay can end before the second enrollment is asked for.
  const std::string go_ahead = backend_->StateFolder() + "/answer-the-first";
  backend_->Plan("v1/agent/register", R"([{"status":503,"untilFile":")" + go_ahead + R"("}])");
  base::testing::IoThreads io;
  auto first = io.Start([&]() -> asio::awaitable<pb::EnrollOutcome> {
    co_return co_await enrollment_->EnrollAsync(backend_->IssueToken(), "A", std::nullopt, false,
                                                {});
  });
  const auto end = std::chrono::steady_clock::now() + base::testing::kGenerous;
  while (Received().empty() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  EXPECT_EQ(Enroll(backend_->IssueToken()), pb::ENROLL_OUTCOME_BUSY);
  std::ofstream(go_ahead).close();
  EXPECT_EQ(first.get(), pb::ENROLL_OUTCOME_BACKEND_UNREACHABLE);
  EXPECT_EQ(Ids(), (std::vector<int>{203, 206}));
  EXPECT_EQ(Enroll(backend_->IssueToken()), pb::ENROLL_OUTCOME_ENROLLED);
}

TEST_F(EnrollmentTest, TheAccessKeyThroughEnrollments) {
  // With a key: protected, and the backend told a key is required.
  ASSERT_EQ(Enroll(backend_->IssueToken(), kKey), pb::ENROLL_OUTCOME_ENROLLED);
  const std::string key_id = AccessKey::Derive(kKey, "aa:bb:cc:00:00:01").KeyIdHex();
  EXPECT_EQ(enrollment_->AccessKeyId(), key_id);
  EXPECT_TRUE(enrollment_->AccessKeyProtected());
  EXPECT_NE(Received().back().find(R"("accessKeyRequired":true})"), std::string::npos);
  EXPECT_EQ(std::get<support::DeviceEnrolled>(audit_->Events().back()).AccessKeyId, key_id);

  // Again without a key: the backend keeps its record (nothing sent), the key stays.
  loggers_.log->Clear();
  ASSERT_EQ(Enroll(backend_->IssueToken()), pb::ENROLL_OUTCOME_ENROLLED);
  EXPECT_EQ(Received().back().find("accessKeyRequired"), std::string::npos);
  EXPECT_EQ(enrollment_->AccessKeyId(), key_id);
  EXPECT_EQ(Ids(), (std::vector<int>{209, 230}));
  EXPECT_TRUE(std::get<support::DeviceEnrolled>(audit_->Events().back()).Replaced);

  // Again from another MAC address: a new device id, so the key can't be kept; that is said.
  mac_ = "aa:bb:cc:00:00:02";
  loggers_.log->Clear();
  audit_->Clear();
  ASSERT_EQ(Enroll(backend_->IssueToken()), pb::ENROLL_OUTCOME_ENROLLED);
  EXPECT_EQ(enrollment_->DeviceId(), "aa:bb:cc:00:00:02");
  EXPECT_EQ(enrollment_->AccessKeyId(), std::nullopt);
  EXPECT_FALSE(enrollment_->AccessKeyProtected());
  EXPECT_EQ(Ids(), (std::vector<int>{209, 227}));
  ASSERT_EQ(audit_->Events().size(), 2u);
  EXPECT_EQ(std::get<support::AccessKeyChanged>(audit_->Events()[1]).KeyId, std::nullopt);

  // Removal when a key is kept: 227 and the audit of the change; when none is kept: neither.
  ASSERT_EQ(Enroll(backend_->IssueToken(), kKey), pb::ENROLL_OUTCOME_ENROLLED);
  loggers_.log->Clear();
  audit_->Clear();
  ASSERT_EQ(Enroll(backend_->IssueToken(), std::nullopt, true), pb::ENROLL_OUTCOME_ENROLLED);
  EXPECT_NE(Received().back().find(R"("accessKeyRequired":false})"), std::string::npos);
  EXPECT_EQ(Ids(), (std::vector<int>{209, 227}));
  EXPECT_EQ(audit_->Events().size(), 2u);
  loggers_.log->Clear();
  ASSERT_EQ(Enroll(backend_->IssueToken(), std::nullopt, true), pb::ENROLL_OUTCOME_ENROLLED);
  EXPECT_EQ(Ids(), std::vector<int>{209});
}

TEST_F(EnrollmentTest, SettingAndRemovingTheKey) {
  auto outcome = [&](std::optional<std::vector<uint8_t>> key, bool only_if_none, bool end) {
    std::optional<std::span<const uint8_t>> k;
    if (key) k = std::span<const uint8_t>(*key);
    return enrollment_->SetAccessKey(k, "A", only_if_none, end);
  };
  EXPECT_EQ(outcome(kKey, false, false).outcome(), pb::ACCESS_KEY_OUTCOME_NOT_ENROLLED);
  ASSERT_EQ(Enroll(backend_->IssueToken()), pb::ENROLL_OUTCOME_ENROLLED);
  loggers_.log->Clear();
  audit_->Clear();
  const base::OneShot change = enrollment_->NextChange();
  const pb::AccessKeyResponse set = outcome(kKey, false, false);
  EXPECT_EQ(set.outcome(), pb::ACCESS_KEY_OUTCOME_SET);
  EXPECT_EQ(set.key_id(), AccessKey::Derive(kKey, "aa:bb:cc:00:00:01").KeyIdHex());
  EXPECT_TRUE(change.Fired());
  EXPECT_EQ(enrollment_->AccessKeyId(), set.key_id());
  EXPECT_EQ(store_->Read()->AccessKey->KeyIdHex(), set.key_id());
  // Removed without ending the protection: still protected, so "only if none" is refused.
  EXPECT_EQ(outcome(std::nullopt, false, false).outcome(), pb::ACCESS_KEY_OUTCOME_REMOVED);
  EXPECT_TRUE(enrollment_->AccessKeyProtected());
  EXPECT_EQ(enrollment_->SetAccessKeyIfNone(kKey, "A").outcome(),
            pb::ACCESS_KEY_OUTCOME_ALREADY_SET);
  EXPECT_EQ(outcome(std::nullopt, false, true).outcome(), pb::ACCESS_KEY_OUTCOME_REMOVED);
  EXPECT_FALSE(enrollment_->AccessKeyProtected());
  EXPECT_EQ(enrollment_->SetAccessKeyIfNone(kKey, "A").outcome(), pb::ACCESS_KEY_OUTCOME_SET);
  EXPECT_EQ(Ids(), (std::vector<int>{226, 227, 234, 227, 235, 226}));
  EXPECT_EQ(audit_->Events().size(), 4u);
  EXPECT_THROW(outcome(std::vector<uint8_t>(17), false, false), host::interop::ArgumentException);
  EXPECT_THROW(enrollment_->SetAccessKey(std::nullopt, "", false, false),
               host::interop::ArgumentException);

  // A locked keychain: nothing changes.
  std::unique_ptr<platform::keychain::Keychain> raw;
  ASSERT_EQ(platform::keychain::Keychain::Open(Keychain(), raw, "daemon"),
            platform::keychain::KeychainStatus::Success);
  raw->SetLocked(true);
  loggers_.log->Clear();
  EXPECT_EQ(outcome(std::nullopt, false, false).outcome(), pb::ACCESS_KEY_OUTCOME_FAILED);
  EXPECT_EQ(Ids(), std::vector<int>{229});
  raw->SetLocked(false);
  EXPECT_TRUE(enrollment_->AccessKeyId().has_value());
}

TEST_F(EnrollmentTest, ForgetOnlyTheCredentialTheRelayUsed) {
  ASSERT_EQ(Enroll(backend_->IssueToken()), pb::ENROLL_OUTCOME_ENROLLED);
  base::testing::IoThreads io;
  const RelayAccess old = *io.Run([&]() { return enrollment_->GetAccessAsync({}); });
  ASSERT_EQ(Enroll(backend_->IssueToken()), pb::ENROLL_OUTCOME_ENROLLED);
  audit_->Clear();
  loggers_.log->Clear();
  EXPECT_EQ(enrollment_->Forget(old), 1);
  EXPECT_EQ(enrollment_->State(), pb::ENROLLMENT_STATE_ENROLLED);
  const RelayAccess current = *io.Run([&]() { return enrollment_->GetAccessAsync({}); });
  // The same token in another object still counts: tokens are compared, not objects.
  RelayAccess copy = current;
  copy.Credential = std::make_shared<const BearerCredential>(current.Credential->Token());
  const base::OneShot change = enrollment_->NextChange();
  EXPECT_EQ(enrollment_->Forget(copy), 0);
  EXPECT_TRUE(change.Fired());
  EXPECT_EQ(enrollment_->State(), pb::ENROLLMENT_STATE_UNENROLLED);
  EXPECT_FALSE(store_->Read().has_value());
  EXPECT_EQ(Ids(), (std::vector<int>{219, 218}));
  ASSERT_EQ(audit_->Events().size(), 1u);
  EXPECT_TRUE(std::holds_alternative<support::DeviceRemoved>(audit_->Events()[0]));
  EXPECT_FALSE(io.Run([&]() { return enrollment_->GetAccessAsync({}); }).has_value());
}

TEST_F(EnrollmentTest, StoreTroubleAndOtherBackends) {
  ASSERT_EQ(Enroll(backend_->IssueToken()), pb::ENROLL_OUTCOME_ENROLLED);
  std::unique_ptr<platform::keychain::Keychain> raw;
  ASSERT_EQ(platform::keychain::Keychain::Open(Keychain(), raw, "daemon"),
            platform::keychain::KeychainStatus::Success);

  // Locked: the access can't be read just now (the relay backs off), and a redeemed token
  // can't be kept.
  raw->SetLocked(true);
  base::testing::IoThreads io;
  try {
    io.Run([&]() { return enrollment_->GetAccessAsync({}); });
    FAIL();
  } catch (const RelayConnectionException& e) {
    EXPECT_STREQ(e.what(), "The machine credential couldn't be read just now.");
  }
  loggers_.log->Clear();
  EXPECT_EQ(Enroll(backend_->IssueToken()), pb::ENROLL_OUTCOME_NOT_KEPT);
  EXPECT_EQ(Ids().back(), 211);
  raw->SetLocked(false);

  // A credential of another backend: state 3, logged once, not at every read.
  MachineCredential other = *store_->Read();
  other.Backend = boost::urls::url("https://other.example.com/");
  store_->Write(other);
  auto fresh = Make(std::make_shared<RegistrationClient>(boost::urls::url(backend_->BaseAddress()),
                                                         host::AgentVersion(1, 2, 3, 4), 1));
  loggers_.log->Clear();
  EXPECT_EQ(fresh->State(), pb::ENROLLMENT_STATE_OTHER_BACKEND);
  EXPECT_FALSE(io.Run([&]() { return fresh->GetAccessAsync({}); }).has_value());
  EXPECT_FALSE(io.Run([&]() { return fresh->GetAccessKeySettingAsync({}); }).has_value());
  EXPECT_EQ(fresh->DeviceId(), std::nullopt);
  EXPECT_EQ(Ids(), std::vector<int>{223});
  EXPECT_NE(
      loggers_.log->Lines()[0].find("at other.example.com, not by this daemon's at 127.0.0.1:"),
      std::string::npos);
  // Without a backend of its own, and a version 1 credential.
  loggers_.log->Clear();
  EXPECT_EQ(Make(nullptr)->State(), pb::ENROLLMENT_STATE_OTHER_BACKEND);
  // A version 1 document: no backend recorded.
  std::vector<uint8_t> buffer(MachineCredentialFormat::kMaxDocument);
  std::string v1(MachineCredentialFormat::Write(&other, buffer).View());
  v1.replace(v1.find(R"("version":2)"), 11, R"("version":1)");
  const std::size_t at = v1.find(R"(,"backend":")");
  v1.erase(at, v1.find('"', at + 12) + 1 - at);
  ASSERT_EQ(raw->Update({MachineCredentialKeychain::kService, MachineCredentialKeychain::kAccount},
                        std::span(reinterpret_cast<const uint8_t*>(v1.data()), v1.size())),
            platform::keychain::KeychainStatus::Success);
  ASSERT_TRUE(store_->Read().has_value());
  EXPECT_EQ(Make(std::make_shared<RegistrationClient>(boost::urls::url(backend_->BaseAddress()),
                                                      host::AgentVersion(1, 2, 3, 4), 1))
                ->State(),
            pb::ENROLLMENT_STATE_OTHER_BACKEND);
  EXPECT_EQ(Ids(), (std::vector<int>{225, 224}));

  // Damaged: not enrolled.
  ASSERT_EQ(raw->Update({MachineCredentialKeychain::kService, MachineCredentialKeychain::kAccount},
                        std::span(reinterpret_cast<const uint8_t*>("{}"), 2)),
            platform::keychain::KeychainStatus::Success);
  loggers_.log->Clear();
  EXPECT_EQ(Make(nullptr)->State(), pb::ENROLLMENT_STATE_UNENROLLED);
  EXPECT_EQ(Ids(), std::vector<int>{213});
}

TEST_F(EnrollmentTest, NoSecretReachesALogLineOrAFileButTheKeychainItem) {
  const std::string token = backend_->IssueToken();
  ASSERT_EQ(Enroll(token, kKey), pb::ENROLL_OUTCOME_ENROLLED);
  const auto kept = store_->Read();
  const std::string bearer(kept->Token->Token());
  const std::string key_text = AccessKey::Format(kKey);
  const std::string key_bytes(kKey.begin(), kKey.end());
  const std::string mac_key(kept->AccessKey->MacKey.begin(), kept->AccessKey->MacKey.end());
  for (const std::string& line : loggers_.log->Lines()) {
    for (const std::string& secret : {token, bearer, key_text, key_bytes}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
  // In the folder, only the keychain's item holds the token.
  int holding = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder_)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content.find(token), std::string::npos) << entry.path();
    EXPECT_EQ(content.find(key_bytes), std::string::npos) << entry.path();
    EXPECT_EQ(content.find(mac_key), std::string::npos) << entry.path();
    holding += content.find(bearer) != std::string::npos;
  }
  EXPECT_EQ(holding, 1);
}

}  // namespace
}  // namespace trd::daemon::remote
