#include "daemon/support/audit_upload.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <mutex>
#include <set>

#include "base/asio_cancellation.h"
#include "base/test_support.h"
#include "daemon/host/testing/memory_log.h"
#include "daemon/host/testing/temp_dir.h"
#include "daemon/remote/relay_access.h"
#include "daemon/support/audit_event_format.h"
#include "daemon/support/testing/audit_upload_fixture.h"

namespace trd::daemon::support {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using remote::AuditIngestionOutcome;
using remote::AuditIngestionResult;
using testing::UploadFolder;

AuditIngestionResult Refused(AuditIngestionOutcome outcome, std::string detail) {
  return {outcome, std::move(detail), 0, false, {}};
}

// Answers as told (acknowledging the whole batch when told nothing), refuses as malformed every
// batch holding a record it was told is bad, and keeps what it got.
class ScriptedIngestion final : public remote::IAuditIngestion {
 public:
  asio::awaitable<AuditIngestionResult> SendAsync(std::span<const AuditRecord> batch,
                                                  remote::BearerCredentialPtr credential,
                                                  base::CancellationToken) override {
    std::lock_guard lock(mutex_);
    EXPECT_TRUE(credential);
    std::vector<uint64_t> numbers;
    for (const AuditRecord& r : batch) numbers.push_back(r.Sequence);
    sent_.push_back(numbers);
    for (uint64_t n : numbers) {
      if (bad_.contains(n)) co_return Refused(AuditIngestionOutcome::Malformed, "400");
    }
    if (answers_.empty()) co_return AuditIngestionResult::Acknowledged(batch.back().Sequence);
    AuditIngestionResult answer = answers_.front();
    answers_.pop_front();
    co_return answer;
  }
  void RefuseAlways(std::set<uint64_t> bad) {
    std::lock_guard lock(mutex_);
    bad_ = std::move(bad);
  }
  void Answer(AuditIngestionResult result) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(result));
  }
  std::vector<std::vector<uint64_t>> Sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::vector<size_t> Sizes() const {
    std::vector<size_t> sizes;
    for (const auto& b : Sent()) sizes.push_back(b.size());
    return sizes;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<AuditIngestionResult> answers_;
  std::set<uint64_t> bad_;
  std::vector<std::vector<uint64_t>> sent_;
};

std::vector<uint64_t> Range(uint64_t first, uint64_t last) {
  std::vector<uint64_t> numbers;
  for (uint64_t n = first; n <= last; ++n) numbers.push_back(n);
  return numbers;
}

// A store over the real folder that fails its removals while told to.
class FlakyStore final : public IAuditStore {
 public:
  explicit FlakyStore(std::shared_ptr<IAuditStore> inner) : inner_(std::move(inner)) {}
  AuditOpened Open() override { return inner_->Open(); }
  void Append(uint64_t s, std::string_view b) override { inner_->Append(s, b); }
  std::vector<AuditRecord> ReadAfter(uint64_t a, int32_t m, int64_t b) override {
    return inner_->ReadAfter(a, m, b);
  }
  int32_t RemoveThrough(uint64_t through) override {
    if (fail_removal) throw AuditStoreException("Sent audit events couldn't all be removed: test.");
    return inner_->RemoveThrough(through);
  }
  void SetAside(uint64_t s) override { inner_->SetAside(s); }
  std::atomic<bool> fail_removal = false;

 private:
  std::shared_ptr<IAuditStore> inner_;
};

class AuditUploadTest : public ::testing::Test {
 protected:
  void Make(std::shared_ptr<IAuditStore> store = nullptr) {
    store_ = store ? store : folder_.Folder();
    upload_ = std::make_shared<AuditUpload>(
        store_, folder_.Trail(), ingestion_,
        [this](base::CancellationToken) -> asio::awaitable<remote::BearerCredentialPtr> {
          if (credential_fails_) {
            throw remote::RelayConnectionException(
                "The machine credential couldn't be read just now.");
          }
          co_return enrolled_ ? std::make_shared<const remote::BearerCredential>("token") : nullptr;
        },
        std::make_shared<AuditUploadLog>(loggers_.factory),
        [](Span, base::CancellationToken cancel) { return base::Delay(1ms, std::move(cancel)); },
        [this] { return random_; });
  }
  std::optional<Span> Step() { return io_.Run(upload_->StepAsync({})); }

  host::testing::MemoryLoggers loggers_;
  UploadFolder folder_{loggers_.factory};
  std::shared_ptr<ScriptedIngestion> ingestion_ = std::make_shared<ScriptedIngestion>();
  std::shared_ptr<IAuditStore> store_;
  std::shared_ptr<AuditUpload> upload_;
  bool enrolled_ = true;
  bool credential_fails_ = false;
  double random_ = 0.0;
  base::testing::IoThreads io_;
};

TEST_F(AuditUploadTest, TheBatchHalvesOnRefusalsAndDoublesBackOnSuccess) {
  folder_.Keep(700);
  Make();
  ingestion_->Answer(Refused(AuditIngestionOutcome::TooLarge, "413"));
  ingestion_->Answer(Refused(AuditIngestionOutcome::Malformed, "400"));
  for (int i = 0; i < 6 && Step(); ++i) {
  }
  EXPECT_EQ(ingestion_->Sizes(), (std::vector<size_t>{500, 250, 125, 250, 325}));
  EXPECT_EQ(upload_->BatchSize(), 500);
  EXPECT_EQ(upload_->ConfirmedThrough(), 700u);
  EXPECT_TRUE(folder_.Records().empty());
  EXPECT_EQ(Step(), std::nullopt);
  EXPECT_EQ(folder_.Trail()->Status().Pending, 0);
}

TEST_F(AuditUploadTest, ARecordRefusedAgainAfterTheWaitWhileTheNextIsTakenIsSetAside) {
  folder_.Keep(3);
  Make();
  random_ = 0.5;
  // [1-3] 400, [1] ok, [2-3] 400, [2] 413: kept, sent again after the wait; [2] 400 again,
  // [3] alone ok: 2 set aside.
  ingestion_->Answer(Refused(AuditIngestionOutcome::Malformed, "400"));
  ingestion_->Answer(AuditIngestionResult::Acknowledged(1));
  ingestion_->Answer(Refused(AuditIngestionOutcome::Malformed, "400"));
  ingestion_->Answer(Refused(AuditIngestionOutcome::TooLarge, "413"));
  ingestion_->Answer(Refused(AuditIngestionOutcome::Malformed, "400"));
  std::vector<Span> waits;
  while (std::optional<Span> wait = Step()) {
    waits.push_back(*wait);
    ASSERT_LT(waits.size(), 8u);
  }
  EXPECT_EQ(waits,
            (std::vector<Span>{Span::zero(), Span::zero(), Span::zero(), 45min, Span::zero()}));
  EXPECT_EQ(ingestion_->Sent(),
            (std::vector<std::vector<uint64_t>>{{1, 2, 3}, {1}, {2, 3}, {2}, {2}, {3}}));
  EXPECT_TRUE(folder_.Records().empty());
  EXPECT_EQ(folder_.Quarantined(), std::vector<std::string>{AuditFiles::FileName(2)});
  EXPECT_EQ(folder_.Trail()->Status().Pending, 0);
  EXPECT_EQ(folder_.Trail()->Status().Dropped, 1);
  ASSERT_TRUE(loggers_.log->WaitFor(2006));
  const std::vector<std::string> lines = loggers_.log->Lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find(
               "[2006] The audit ingestion refused audit event 2 on its own (Malformed, "
               "400): it was set aside in audit-quarantine") != std::string::npos;
  }));

  // The trail's next records begin with the report of the one set aside.
  folder_.Record(SessionEnded{"s", sessions::SessionEndReason::ViewerLeft});
  const std::vector<AuditRecord> next = folder_.Records();
  ASSERT_EQ(next.size(), 2u);
  EXPECT_NE(next[0].Json.find(R"("type":"eventsDropped","count":1)"), std::string::npos)
      << next[0].Json;
  EXPECT_NE(next[1].Json.find(R"("type":"sessionEnded")"), std::string::npos);
}

// Bad records one after the other are set aside together once each was refused on its own twice
// and the backend takes the record after them; the good ones around them all arrive.
TEST_F(AuditUploadTest, BadRecordsInARowAreSetAsideTogether) {
  folder_.Keep(5);
  Make();
  random_ = 0.5;
  ingestion_->RefuseAlways({2, 3});
  std::vector<Span> waits;
  while (std::optional<Span> wait = Step()) {
    waits.push_back(*wait);
    ASSERT_LT(waits.size(), 10u);
  }
  EXPECT_EQ(waits, (std::vector<Span>{Span::zero(), Span::zero(), Span::zero(), Span::zero(), 45min,
                                      45min, Span::zero(), Span::zero()}));
  // [2] is kept at its first refusal and [3] at its own; a second time round both are set aside.
  EXPECT_EQ(ingestion_->Sent(),
            (std::vector<std::vector<uint64_t>>{
                {1, 2, 3, 4, 5}, {1, 2}, {1}, {2, 3}, {2}, {2}, {3}, {2}, {3}, {4}, {5}}));
  EXPECT_EQ(folder_.Quarantined(),
            (std::vector<std::string>{AuditFiles::FileName(2), AuditFiles::FileName(3)}));
  EXPECT_TRUE(folder_.Records().empty());
  EXPECT_EQ(folder_.Trail()->Status().Pending, 0);
  EXPECT_EQ(folder_.Trail()->Status().Dropped, 2);
}

// A backend that refuses every record costs none: each refusal of one waits the hour, and
// nothing is set aside, however often the same record is refused.
TEST_F(AuditUploadTest, ABackendRefusingEveryRecordCostsNone) {
  folder_.Keep(4);
  Make();
  random_ = 0.0;
  for (int i = 0; i < 8; ++i) ingestion_->Answer(Refused(AuditIngestionOutcome::Malformed, "400"));
  std::vector<Span> waits;
  for (int i = 0; i < 5; ++i) waits.push_back(Step().value());
  EXPECT_EQ(waits, (std::vector<Span>{Span::zero(), Span::zero(), 30min, 30min, 30min}));
  // [1-4], [1-2], [1]; then [1] again and [2] after it, both refused; then [1], [2] refused a
  // second time, and [3] after them refused.
  EXPECT_EQ(ingestion_->Sent(), (std::vector<std::vector<uint64_t>>{
                                    {1, 2, 3, 4}, {1, 2}, {1}, {1}, {2}, {1}, {2}, {3}}));
  EXPECT_TRUE(folder_.Quarantined().empty());
  EXPECT_EQ(folder_.Records().size(), 4u);
  EXPECT_EQ(folder_.Trail()->Status().Dropped, 0);
  // Taken again once the backend takes them.
  EXPECT_EQ(Step(), Span::zero());
  EXPECT_EQ(ingestion_->Sent().back(), std::vector<uint64_t>{1});
}

// A record refused a second time is looked past; when the record after it gets an answer that
// is no verdict on a record, the step waits as that answer asks, and the log says what was
// answered to which record.
TEST_F(AuditUploadTest, TheLookPastARefusedRecordWaitsAsTheNextRecordsAnswerAsks) {
  folder_.Keep(3);
  ingestion_->RefuseAlways({1});
  random_ = 0.5;
  struct Case {
    AuditIngestionResult answer;  // to record 2, alone
    Span wait;
    std::string line;  // what is said of record 2
  };
  const Case cases[] = {
      {AuditIngestionResult::Later("429", true, 120s), 120s,
       "[2002] Audit events not sent (RetryLater, 429): 1 from 2"},
      {AuditIngestionResult::Later("503"), 750ms,
       "[2002] Audit events not sent (RetryLater, 503): 1 from 2"},
      {Refused(AuditIngestionOutcome::Unauthorized, "401"), 45min,
       "[2002] Audit events not sent (Unauthorized, 401): 1 from 2"},
      {Refused(AuditIngestionOutcome::NotAvailable, "404"), 45min,
       "[2002] Audit events not sent (NotAvailable, 404): 1 from 2"},
      {AuditIngestionResult::Acknowledged(7), 750ms,
       "[2003] The audit ingestion acknowledged 7, outside the batch 2 - 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Make();
    // [1-3] refused: one at a time; [1] refused on its own: kept for the hour; [1] refused
    // again: the record after it is sent alone.
    ASSERT_EQ(Step(), Span::zero());
    ASSERT_EQ(Step(), 45min);
    ingestion_->Answer(c.answer);
    EXPECT_EQ(Step(), c.wait);
    const std::vector<std::vector<uint64_t>> sent = ingestion_->Sent();
    EXPECT_EQ(sent.back(), std::vector<uint64_t>{2});
    const std::vector<std::string> lines = loggers_.log->Lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_NE(lines[lines.size() - 2].find(c.line), std::string::npos) << lines[lines.size() - 2];
    EXPECT_NE(lines.back().find("[2002] Audit events not sent (Malformed, 400): 1 from 1"),
              std::string::npos)
        << lines.back();
    // Nothing was set aside or removed.
    EXPECT_TRUE(folder_.Quarantined().empty());
    EXPECT_EQ(folder_.Records().size(), 3u);
  }
}

TEST_F(AuditUploadTest, AnAcknowledgmentOutsideTheBatchRemovesNothingAndBacksOff) {
  folder_.Keep(10);
  Make();
  ASSERT_EQ(Step(), Span::zero());  // 1-10 acknowledged
  folder_.Keep(10);                 // 11-20
  ingestion_->Answer(AuditIngestionResult::Acknowledged(10));
  random_ = 0.0;
  EXPECT_EQ(Step(), Span(500ms));  // half of the first base
  EXPECT_EQ(folder_.Records().size(), 10u);
  ingestion_->Answer(AuditIngestionResult::Acknowledged(21));
  random_ = 0.999999;
  const std::optional<Span> second = Step();
  EXPECT_GT(*second, 1900ms);
  EXPECT_LE(*second, 2s);
  EXPECT_EQ(ingestion_->Sent().back(), Range(11, 20));
  EXPECT_EQ(folder_.Records().size(), 10u);
  ASSERT_TRUE(loggers_.log->WaitFor(2003, 2));
}

TEST_F(AuditUploadTest, WaitsOfTheRefusalsAndTheRetryAfters) {
  folder_.Keep(2);
  Make();
  random_ = 0.5;
  struct Case {
    AuditIngestionResult answer;
    Span at_least, at_most;
  };
  const Case cases[] = {
      {Refused(AuditIngestionOutcome::Unauthorized, "401"), 30min, 60min},
      {Refused(AuditIngestionOutcome::NotAvailable, "404"), 30min, 60min},
      {AuditIngestionResult::Later("500"), 750ms, 750ms},  // base 1 s
      {AuditIngestionResult::Later("the connection broke"), 1500ms, 1500ms},
      {AuditIngestionResult::Later("502"), 3s, 3s},
      // After three failures the base is 8 s; the backend asked for 120.
      {AuditIngestionResult::Later("503", true, 120s), 120s, 120s},
      {AuditIngestionResult::Later("429", true, 7200s), 1h, 1h},
  };
  for (const Case& c : cases) {
    ingestion_->Answer(c.answer);
    const std::optional<Span> wait = Step();
    ASSERT_TRUE(wait.has_value()) << c.answer.Detail;
    EXPECT_GE(*wait, c.at_least) << c.answer.Detail;
    EXPECT_LE(*wait, c.at_most) << c.answer.Detail;
  }
  EXPECT_EQ(folder_.Records().size(), 2u);  // kept, and sent again later
  EXPECT_EQ(Step(), Span::zero());
  EXPECT_TRUE(folder_.Records().empty());
}

TEST_F(AuditUploadTest, OnlyKeptContiguousRecordsWithinTheByteLimit) {
  folder_.Keep(2);
  folder_.AppendBehindTheTrail(3);  // written, not yet counted as kept
  Make();
  ASSERT_EQ(Step(), Span::zero());
  EXPECT_EQ(ingestion_->Sent().back(), Range(1, 2));

  folder_.OpenAgain();
  folder_.AppendBehindTheTrail(4, 5);
  folder_.AppendBehindTheTrail(8);
  folder_.OpenAgain();
  Make();
  ASSERT_EQ(Step(), Span::zero());
  EXPECT_EQ(ingestion_->Sent().back(), Range(3, 5));
  ASSERT_EQ(Step(), Span::zero());
  EXPECT_EQ(ingestion_->Sent().back(), std::vector<uint64_t>{8});

  // 261 records of 1,000 bytes fit in a request; a file larger than any record isn't read
  // whole, and stays.
  folder_.AppendBehindTheTrail(9, 308, 1'000);
  folder_.AppendBehindTheTrail(309, 309, AuditEventFormat::kMaxRecordBytes + 1);
  folder_.OpenAgain();
  Make();
  ASSERT_EQ(Step(), Span::zero());
  EXPECT_EQ(ingestion_->Sent().back(), Range(9, 269));
  ASSERT_EQ(Step(), Span::zero());
  EXPECT_EQ(ingestion_->Sent().back(), Range(270, 308));
  random_ = 0.0;
  EXPECT_EQ(Step(), Span(500ms));
  ASSERT_TRUE(loggers_.log->WaitFor(2004));
  EXPECT_EQ(ingestion_->Sent().size(), 5u);
  EXPECT_EQ(folder_.RecordFiles(), 1u);
}

TEST_F(AuditUploadTest, AFailedRemovalIsRetriedBeforeAnythingElseIsSent) {
  folder_.Keep(40);
  auto flaky = std::make_shared<FlakyStore>(folder_.Folder());
  Make(flaky);
  flaky->fail_removal = true;
  random_ = 0.0;
  EXPECT_EQ(Step(), Span(500ms));
  ASSERT_TRUE(loggers_.log->WaitFor(2005));
  folder_.Keep(5);
  EXPECT_EQ(Step(), Span(1s));
  EXPECT_EQ(Step(), Span(2s));
  EXPECT_EQ(ingestion_->Sent().size(), 1u);  // nothing sent while the removal fails
  flaky->fail_removal = false;
  EXPECT_EQ(Step(), Span::zero());
  EXPECT_EQ(ingestion_->Sent().back(), Range(41, 45));
  EXPECT_TRUE(folder_.Records().empty());
  EXPECT_EQ(folder_.Trail()->Status().Pending, 0);
}

TEST_F(AuditUploadTest, WithoutACredentialNothingIsSent) {
  folder_.Keep(1);
  Make();
  enrolled_ = false;
  EXPECT_EQ(Step(), std::nullopt);
  credential_fails_ = true;
  random_ = 0.0;
  EXPECT_EQ(Step(), Span(500ms));
  ASSERT_TRUE(loggers_.log->WaitFor(2004));
  EXPECT_TRUE(ingestion_->Sent().empty());
}

TEST_F(AuditUploadTest, TheLoopSendsWhatIsKeptAndEndsWhenStopped) {
  Make();
  base::CancellationSource stop;
  base::SignalSeries changes;
  auto trail = folder_.Trail();
  auto writer = io_.Start(trail->RunAsync(stop.Token()));
  AuditUpload::Signal next = [&] { return changes.Next(); };
  auto loop = io_.Start(upload_->RunAsync(std::move(next), stop.Token()));
  for (int i = 0; i < 3; ++i) trail->Record(DeviceRemoved{});
  ASSERT_TRUE(base::testing::WaitUntil([&] { return upload_->ConfirmedThrough() == 3; }));
  trail->Record(DeviceRemoved{});
  ASSERT_TRUE(base::testing::WaitUntil([&] { return upload_->ConfirmedThrough() == 4; }));
  stop.Cancel();
  ASSERT_TRUE(base::testing::Ready(loop));
  ASSERT_TRUE(base::testing::Ready(writer));
  EXPECT_TRUE(folder_.Records().empty());
}

}  // namespace
}  // namespace trd::daemon::support
