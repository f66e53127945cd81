// Finished updates reach the audit trail once, across restarts, from real record files.
#include "daemon/update/update_finished.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/test_support.h"
#include "base/test_wait.h"
#include "daemon/host/testing/temp_dir.h"
#include "daemon/support/testing/recording_audit_trail.h"

namespace trd::daemon::update {
namespace {

using namespace std::chrono_literals;

class UpdateFinishedTest : public ::testing::Test {
 protected:
  UpdateFinishedTest()
      : folder_(std::make_shared<UpdateFolder>(host::SocketDirectory::Open(dir_ / "db", ::getuid()),
                                               UpdateFolder::kMaxPackageBytes)) {
    folder_->EnsureFolder();
  }
  UpdateRecord Record(const std::string& finished) {
    return UpdateRecord{pb::UPDATE_OUTCOME_INSTALLED, host::AgentVersion(1, 4, 0, 7),
                        *FinishedTime::TryParse(finished)};
  }
  std::vector<support::AuditEvent> Events() const { return trail_->Events(); }

  host::testing::TempDir dir_;
  std::shared_ptr<UpdateFolder> folder_;
  std::shared_ptr<support::testing::RecordingAuditTrail> trail_ =
      std::make_shared<support::testing::RecordingAuditTrail>();
};

TEST_F(UpdateFinishedTest, EachRecordIsAuditedOnceAcrossRestarts) {
  auto records = std::make_shared<UpdateRecordFile>(folder_);
  EXPECT_FALSE(UpdateFinishedAudit::RecordIfNew(records, trail_));
  const UpdateRecord first = Record("2026-03-01T22:15:09.1234567+01:00");
  records->Write(first);
  EXPECT_TRUE(UpdateFinishedAudit::RecordIfNew(records, trail_));
  EXPECT_FALSE(UpdateFinishedAudit::RecordIfNew(records, trail_));
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(std::get<support::UpdateFinished>(Events()[0]),
            (support::UpdateFinished{pb::UPDATE_OUTCOME_INSTALLED, host::AgentVersion(1, 4, 0, 7),
                                     first.FinishedAt.Utc()}));
  EXPECT_EQ(records->ReadRecorded(), "2026-03-01T22:15:09.1234567+01:00");

  // A daemon started again finds the mark on disk.
  auto restarted = std::make_shared<UpdateRecordFile>(folder_);
  EXPECT_FALSE(UpdateFinishedAudit::RecordIfNew(restarted, trail_));
  // The next update's record is audited once; a refused event is marked all the same.
  restarted->Write(Record("2026-03-02T08:00:00.0000000+01:00"));
  trail_->SetAccepting(false);
  EXPECT_TRUE(UpdateFinishedAudit::RecordIfNew(restarted, trail_));
  EXPECT_FALSE(UpdateFinishedAudit::RecordIfNew(restarted, trail_));
  EXPECT_EQ(Events().size(), 2u);
}

TEST_F(UpdateFinishedTest, TheRecorderLooksAtStartAndEveryMinute) {
  auto clock = std::make_shared<host::ManualClock>();
  auto records = std::make_shared<UpdateRecordFile>(folder_);
  std::atomic<int> calls = 0;
  base::testing::IoThreads io(1);
  auto recorder = std::make_shared<UpdateFinishedRecorder>(
      io.executor(),
      [&] {
        ++calls;
        return UpdateFinishedAudit::RecordIfNew(records, trail_);
      },
      clock);
  io.Run([&]() { return recorder->StartAsync({}); });
  EXPECT_EQ(calls, 1);  // within the host's start
  ASSERT_TRUE(clock->AwaitDelaysAsked(1));
  EXPECT_EQ(clock->DelaysAsked()[0], 60s);
  records->Write(Record("2026-03-01T22:15:09.1234567+01:00"));
  clock->Advance(60s);
  ASSERT_TRUE(base::testing::WaitUntil([&] { return Events().size() == 1; }));
  ASSERT_TRUE(clock->AwaitDelaysAsked(2));
  clock->Advance(60s);
  ASSERT_TRUE(clock->AwaitDelaysAsked(3));
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(Events().size(), 1u);
  // The stop ends the wait at once.
  io.Run([&]() { return recorder->StopAsync({}); });
  EXPECT_FALSE(recorder->Failed());

  // A failing call ends the part with its failure: the first, made within the start, fails the
  // start itself; a later one ends the running part.
  auto failing_at_once = std::make_shared<UpdateFinishedRecorder>(
      io.executor(), []() -> bool { throw std::logic_error("a fault"); }, clock);
  EXPECT_THROW(io.Run([&]() { return failing_at_once->StartAsync({}); }), std::logic_error);
  auto later_clock = std::make_shared<host::ManualClock>();
  std::atomic<int> later_calls = 0;
  auto failing_later = std::make_shared<UpdateFinishedRecorder>(
      io.executor(),
      [&]() -> bool {
        if (later_calls++ > 0) throw std::logic_error("a fault");
        return false;
      },
      later_clock);
  io.Run([&]() { return failing_later->StartAsync({}); });
  ASSERT_TRUE(later_clock->AwaitDelaysAsked(1));
  later_clock->Advance(60s);
  ASSERT_TRUE(base::testing::WaitUntil([&] { return failing_later->ExecuteTask().IsDone(); }));
  EXPECT_TRUE(failing_later->Failed());
}

}  // namespace
}  // namespace trd::daemon::update
