#include "daemon/remote/relay_update_check.h"

#include <gtest/gtest.h>

#include "Ipc/local_ipc.pb.h"

namespace trd::daemon::remote {
namespace {

namespace pb = ::tovanremotedesktop::ipc::v1;
using update::UpdateCheckPhase;

// Only an updater started for a version, and still awaited, counts as installing: not a
// check asking the service, a download, or an installer waiting for the sessions to end.
TEST(RelayUpdateCheckTest, InstallingOnlyWhileTheStartedUpdaterIsAwaited) {
  struct Case {
    UpdateCheckPhase phase;
    int32_t result;
    bool installing;
  };
  const Case cases[] = {
      {UpdateCheckPhase::NotRunning, 0, false},
      {UpdateCheckPhase::Checking, pb::UPDATE_CHECK_RESULT_UP_TO_DATE, false},
      {UpdateCheckPhase::Downloading, pb::UPDATE_CHECK_RESULT_UP_TO_DATE, false},
      {UpdateCheckPhase::WaitingForIdle, pb::UPDATE_CHECK_RESULT_WAITING_FOR_IDLE, false},
      {UpdateCheckPhase::WaitingForIdle, pb::UPDATE_CHECK_RESULT_UPDATING, true},
      {UpdateCheckPhase::WaitingForIdle, pb::UPDATE_CHECK_RESULT_NOT_INSTALLED, false},
      // The phase after the check: the updater has ended.
      {UpdateCheckPhase::Waiting, pb::UPDATE_CHECK_RESULT_UPDATING, false},
  };
  const host::AgentVersion version(1, 2, 3, 4);
  for (const Case& c : cases) {
    auto state = std::make_shared<update::UpdateCheckState>();
    state->Enter(c.phase);
    state->Set(c.result, version);
    const RelayUpdateCheck check(state);
    const auto snapshot = check.Current();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->Installing, c.installing) << static_cast<int>(c.phase) << " " << c.result;
    EXPECT_EQ(snapshot->Version, version);
    EXPECT_EQ(snapshot->ChangeToken, static_cast<uint64_t>(state->Snapshot().ChangeNumber));
  }
}

}  // namespace
}  // namespace trd::daemon::remote
