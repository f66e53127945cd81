// The audit upload against the local backend over real TLS.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <map>

#include "base/asio_cancellation.h"
#include "base/test_support.h"
#include "daemon/host/testing/memory_log.h"
#include "daemon/remote/enrollment.h"
#include "daemon/remote/machine_credential.h"
#include "daemon/remote/testing/local_backend.h"
#include "daemon/support/audit_upload.h"
#include "daemon/support/testing/audit_upload_fixture.h"

namespace trd::daemon::support {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace json = boost::json;
namespace pb = ::tovanremotedesktop::ipc::v1;
using remote::testing::LocalBackend;
using remote::testing::TestAuthorityEnvironment;

::testing::Environment* const kAuthority =
    ::testing::AddGlobalTestEnvironment(new TestAuthorityEnvironment);

constexpr char kBearer[] = "bearer-of-the-test-device";

struct Request {
  int status_hint = 0;  // none recorded: the plan's answers are told apart by order
  std::vector<uint64_t> sequences;
  std::vector<json::value> events;
};

class AuditUploadBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TRD_REQUIRE_TEST_AUTHORITY();
    backend_ = std::make_unique<LocalBackend>();
    // A registered device, as the backend keeps it.
    std::ofstream(backend_->StateFolder() + "/devices.json")
        << R"({"aa:bb:cc:00:00:01":{"bearer":")" << kBearer
        << R"(","hostId":"h","siteId":"s","accessKeyRequired":false}})";
    upload_ = std::make_shared<AuditUpload>(
        folder_.Folder(), folder_.Trail(),
        std::make_shared<remote::AuditIngestionClient>(boost::urls::url(backend_->BaseAddress()),
                                                       host::AgentVersion(1, 2, 3, 4), 1),
        [](base::CancellationToken) -> asio::awaitable<remote::BearerCredentialPtr> {
          co_return std::make_shared<const remote::BearerCredential>(kBearer);
        },
        std::make_shared<AuditUploadLog>(loggers_.factory));
  }

  std::optional<Span> Step() { return io_.Run(upload_->StepAsync({})); }
  // Steps until there is nothing to send; the waits each step gave.
  std::vector<Span> StepToTheEnd(int at_most = 100) {
    std::vector<Span> waits;
    for (int i = 0; i < at_most; ++i) {
      std::optional<Span> wait = Step();
      if (!wait) return waits;
      waits.push_back(*wait);
    }
    ADD_FAILURE() << "still sending after " << at_most << " steps";
    return waits;
  }

  // The audit requests the backend received, in order.
  std::vector<Request> Requests() const {
    std::vector<Request> requests;
    for (const std::string& line : backend_->Received()) {
      const json::object o = json::parse(line).as_object();
      if (o.at("path").as_string() != "v1/agent/audit") continue;
      EXPECT_EQ(o.at("bearer").as_string(), "valid");
      EXPECT_EQ(o.at("contentType").as_string(), "application/json");
      Request r;
      if (o.at("body").is_object()) {
        for (const json::value& e : o.at("body").at("events").as_array()) {
          r.events.push_back(e);
          const json::value* n = e.as_object().if_contains("sequence");
          r.sequences.push_back(n && n->is_int64() ? static_cast<uint64_t>(n->as_int64()) : 0);
        }
      }
      requests.push_back(std::move(r));
    }
    return requests;
  }
  static std::map<uint64_t, json::value> Parsed(const std::vector<AuditRecord>& records) {
    std::map<uint64_t, json::value> parsed;
    for (const AuditRecord& r : records) parsed[r.Sequence] = json::parse(r.Json);
    return parsed;
  }

  host::testing::MemoryLoggers loggers_;
  testing::UploadFolder folder_{loggers_.factory};
  std::unique_ptr<LocalBackend> backend_;
  std::shared_ptr<AuditUpload> upload_;
  base::testing::IoThreads io_;
};

TEST_F(AuditUploadBackendTest, BatchesOfUpTo500AreAcknowledgedAndRemoved) {
  folder_.Keep(1200);
  const std::map<uint64_t, json::value> kept = Parsed(folder_.Records());
  EXPECT_EQ(StepToTheEnd(), (std::vector<Span>{Span::zero(), Span::zero(), Span::zero()}));
  const std::vector<Request> requests = Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].sequences.size(), 500u);
  EXPECT_EQ(requests[1].sequences.size(), 500u);
  EXPECT_EQ(requests[2].sequences.size(), 200u);
  // The backend got each record exactly as the folder kept it.
  std::map<uint64_t, json::value> received;
  for (const Request& r : requests) {
    for (size_t i = 0; i < r.events.size(); ++i) received[r.sequences[i]] = r.events[i];
  }
  EXPECT_EQ(received, kept);
  EXPECT_TRUE(folder_.Records().empty());
  std::ifstream mark(folder_.Path() + "/audit/acknowledged");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(mark), {}), "1200");
}

TEST_F(AuditUploadBackendTest, ABadRecordIsSplitOutUntilAloneAndSetAside) {
  folder_.Keep(40);
  // Record 23 no longer holds a record the backend takes.
  std::ofstream(folder_.Path() + "/audit/" + AuditFiles::FileName(23), std::ios::trunc)
      << R"({"type":"deviceRemoved"})";
  std::map<uint64_t, json::value> kept = Parsed(folder_.Records());
  const std::vector<Span> waits = StepToTheEnd();
  // Alone, it was sent again after the hour's wait.
  EXPECT_EQ(std::count_if(waits.begin(), waits.end(), [](Span w) { return w >= 30min; }), 1);
  const std::vector<Request> requests = Requests();
  std::map<uint64_t, json::value> received;
  int refused = 0;
  int alone = 0;
  for (const Request& r : requests) {
    const bool has_bad = std::count(r.sequences.begin(), r.sequences.end(), 0) > 0;
    refused += has_bad;
    alone += has_bad && r.sequences.size() == 1;
    if (!has_bad) {
      for (size_t i = 0; i < r.events.size(); ++i) received[r.sequences[i]] = r.events[i];
    }
  }
  EXPECT_GE(refused, 4);  // halved until the bad record was alone
  EXPECT_EQ(alone, 2);
  EXPECT_EQ(requests.back().sequences.back(), 40u);
  kept.erase(23);
  EXPECT_EQ(received, kept);
  EXPECT_TRUE(folder_.Records().empty());
  EXPECT_EQ(folder_.Quarantined(), std::vector<std::string>{AuditFiles::FileName(23)});
  EXPECT_EQ(folder_.Trail()->Status().Dropped, 1);
  EXPECT_TRUE(loggers_.log->WaitFor(2006));
}

// A backend that answers 400 and 413 for a while costs no record: the one refused alone is
// sent again after the hour's wait, and taken then.
TEST_F(AuditUploadBackendTest, RefusalsForAWhileCostNoRecord) {
  folder_.Keep(5);
  const std::map<uint64_t, json::value> kept = Parsed(folder_.Records());
  backend_->Plan("v1/agent/audit", R"([{"status":400},{"status":413},{"status":400}])");
  const std::vector<Span> waits = StepToTheEnd();
  ASSERT_EQ(waits.size(), 6u);
  EXPECT_GE(waits[2], 30min);
  EXPECT_LE(waits[2], 60min);
  std::vector<std::vector<uint64_t>> sent;
  std::map<uint64_t, json::value> received;
  for (const Request& r : Requests()) {
    sent.push_back(r.sequences);
    for (size_t i = 0; i < r.events.size(); ++i) received[r.sequences[i]] = r.events[i];
  }
  EXPECT_EQ(sent, (std::vector<std::vector<uint64_t>>{
                      {1, 2, 3, 4, 5}, {1, 2}, {1}, {1}, {2, 3}, {4, 5}}));
  EXPECT_EQ(received, kept);
  EXPECT_TRUE(folder_.Records().empty());
  EXPECT_TRUE(folder_.Quarantined().empty());
  EXPECT_EQ(folder_.Trail()->Status().Dropped, 0);
}

TEST_F(AuditUploadBackendTest, TheBackendsRefusalsWaitsAndABrokenConnection) {
  folder_.Keep(10);
  backend_->Plan("v1/agent/audit",
                 R"([{"status":401},{"status":404},{"status":413},)"
                 R"({"status":503,"retryAfter":"120"},{"status":429,"retryAfter":"7200"},)"
                 R"({"drop":true}])");
  const std::vector<Span> waits = StepToTheEnd();
  ASSERT_EQ(waits.size(), 8u);
  EXPECT_GE(waits[0], 30min);  // 401
  EXPECT_LE(waits[0], 60min);
  EXPECT_GE(waits[1], 30min);  // 404
  EXPECT_LE(waits[1], 60min);
  EXPECT_EQ(waits[2], Span::zero());  // 413 on ten: five next
  EXPECT_GE(waits[3], 120s);          // 503
  EXPECT_LE(waits[3], 121s);
  EXPECT_EQ(waits[4], Span(1h));      // 429: an hour at most
  EXPECT_GT(waits[5], Span::zero());  // the dropped connection backs off
  EXPECT_LE(waits[5], 8s);
  EXPECT_EQ(waits[6], Span::zero());
  EXPECT_EQ(waits[7], Span::zero());
  const std::vector<Request> requests = Requests();
  ASSERT_EQ(requests.size(), 8u);
  EXPECT_EQ(requests[3].sequences.size(), 5u);
  EXPECT_EQ(requests[6].sequences, (std::vector<uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(requests[7].sequences, (std::vector<uint64_t>{6, 7, 8, 9, 10}));
  EXPECT_TRUE(folder_.Records().empty());
  const std::vector<std::string> lines = loggers_.log->Lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("Audit events not sent (Unauthorized, 401): 10 from 1, kept") !=
           std::string::npos;
  }));
}

// The uploader, a process of its own, killed when the test lets go of it (and when the test
// process ends).
class Uploader {
 public:
  Uploader(const std::string& folder, const std::string& api) {
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::execl(TRD_AUDIT_UPLOADER, TRD_AUDIT_UPLOADER, folder.c_str(), api.c_str(), kBearer,
              nullptr);
      ::_exit(127);
    }
  }
  Uploader(const Uploader&) = delete;
  Uploader& operator=(const Uploader&) = delete;
  ~Uploader() { Kill(); }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

TEST_F(AuditUploadBackendTest, KilledMidUploadNothingIsLostAndNothingAcknowledgedIsSentTwice) {
  folder_.Keep(1200);
  const std::map<uint64_t, json::value> kept = Parsed(folder_.Records());
  // Two batches go through; the backend never answers the third.
  backend_->Plan("v1/agent/audit", R"([{},{},{"stall":true}])");
  Uploader first(folder_.Path(), backend_->BaseAddress());
  ASSERT_TRUE(base::testing::WaitUntil([&] { return Requests().size() == 3; }));
  first.Kill();
  EXPECT_EQ(folder_.Records().size(), 200u);  // the acknowledged ones, and only they, removed

  Uploader second(folder_.Path(), backend_->BaseAddress());
  const bool emptied = base::testing::WaitUntil([&] { return folder_.RecordFiles() == 0; });
  second.Kill();
  ASSERT_TRUE(emptied);

  std::map<uint64_t, int> times;
  std::map<uint64_t, json::value> received;
  for (const Request& r : Requests()) {
    for (size_t i = 0; i < r.events.size(); ++i) {
      ++times[r.sequences[i]];
      received[r.sequences[i]] = r.events[i];
    }
  }
  EXPECT_EQ(received, kept);
  for (const auto& [n, count] : times) {
    // Only the batch that was never answered goes twice.
    EXPECT_EQ(count, n <= 1000 ? 1 : 2) << n;
  }
}

// The daemon's part: nothing goes while the machine isn't enrolled; the enrollment's change
// starts the upload with the credential it gives.
TEST_F(AuditUploadBackendTest, TheServiceSendsOnceTheMachineIsEnrolled) {
  static const remote::AgentInfo agent = remote::AgentInfo::Of(
      host::AgentVersion(1, 2, 3, 4), remote::AgentPlatform::MacOS,
      remote::SystemVersion{14, 5, std::nullopt}, remote::ProcessorArchitecture::Arm64);
  auto enrollment = std::make_shared<remote::Enrollment>(
      std::make_shared<remote::MachineCredentialKeychain>(folder_.Path() + "/System.keychain",
                                                          "daemon"),
      std::make_shared<remote::RegistrationClient>(boost::urls::url(backend_->BaseAddress()),
                                                   host::AgentVersion(1, 2, 3, 4), 1),
      &agent,
      [] {
        return remote::AgentCapabilities{true, true, true, false};
      },
      [] {
        remote::AgentNetwork n;
        n.MacAddresses = {"aa:bb:cc:00:00:03"};
        return n;
      },
      folder_.Trail(), std::make_shared<remote::EnrollmentLog>(loggers_.factory));
  upload_ = std::make_shared<AuditUpload>(
      folder_.Folder(), folder_.Trail(),
      std::make_shared<remote::AuditIngestionClient>(boost::urls::url(backend_->BaseAddress()),
                                                     host::AgentVersion(1, 2, 3, 4), 1),
      [enrollment](base::CancellationToken cancel) {
        return AuditUploadService::CredentialAsync(enrollment, std::move(cancel));
      },
      std::make_shared<AuditUploadLog>(loggers_.factory),
      [](Span, base::CancellationToken cancel) { return base::Delay(1ms, std::move(cancel)); });
  folder_.Keep(3);

  base::CancellationSource stop;
  auto writer = io_.Start(folder_.Trail()->RunAsync(stop.Token()));
  auto service = std::make_shared<AuditUploadService>(io_.executor(), upload_, enrollment);
  io_.Run(service->StartAsync({}));
  EXPECT_TRUE(Requests().empty());

  const pb::EnrollOutcome enrolled = io_.Run([&]() -> asio::awaitable<pb::EnrollOutcome> {
    co_return co_await enrollment->EnrollAsync(backend_->IssueToken(), "A", std::nullopt, false,
                                               {});
  });
  ASSERT_EQ(enrolled, pb::ENROLL_OUTCOME_ENROLLED);
  // The three kept, and the enrollment's own record after them.
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] { return upload_->ConfirmedThrough() >= 4 && folder_.RecordFiles() == 0; }));
  io_.Run(service->StopAsync({}));
  EXPECT_FALSE(service->Failed());
  stop.Cancel();
  ASSERT_TRUE(base::testing::Ready(writer));
  std::vector<uint64_t> sent;
  for (const Request& r : Requests())
    sent.insert(sent.end(), r.sequences.begin(), r.sequences.end());
  EXPECT_EQ(std::vector<uint64_t>(sent.begin(), sent.begin() + 3),
            (std::vector<uint64_t>{1, 2, 3}));
}

}  // namespace
}  // namespace trd::daemon::support
