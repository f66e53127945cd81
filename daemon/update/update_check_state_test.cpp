#include "daemon/update/update_check_state.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace trd::daemon::update {
namespace {

namespace asio = boost::asio;

TEST(UpdateCheckStateTest, ARequestIsTakenOnlyWhileTheLoopWaits) {
  UpdateCheckState state;
  EXPECT_EQ(state.Snapshot(), UpdateCheckSnapshot{});
  for (UpdateCheckPhase phase : {UpdateCheckPhase::NotRunning, UpdateCheckPhase::Checking,
                                 UpdateCheckPhase::Downloading, UpdateCheckPhase::WaitingForIdle}) {
    state.Enter(phase);
    int64_t before = state.Snapshot().ChangeNumber;
    EXPECT_FALSE(state.TryRequest()) << LogName(phase);
    EXPECT_EQ(state.Snapshot().ChangeNumber, before);
  }
  state.Enter(UpdateCheckPhase::Waiting);
  EXPECT_TRUE(state.TryRequest());
  EXPECT_EQ(state.Snapshot().Phase, UpdateCheckPhase::Requested);
  EXPECT_FALSE(state.TryRequest());
}

TEST(UpdateCheckStateTest, EverySetIsAChangeButTheSamePhaseIsNot) {
  UpdateCheckState state;
  state.Set(2, host::AgentVersion(1, 2, 3, 4));
  state.Set(2, host::AgentVersion(1, 2, 3, 4));
  EXPECT_EQ(state.Snapshot().ChangeNumber, 2);
  state.Enter(UpdateCheckPhase::NotRunning);
  EXPECT_EQ(state.Snapshot().ChangeNumber, 2);
  EXPECT_EQ(state.Current(), std::make_pair(2, std::optional(host::AgentVersion(1, 2, 3, 4))));
}

TEST(UpdateCheckStateTest, AWaitEndsAtOnceWhenStaleAndAtTheNextChangeOtherwise) {
  asio::io_context io;
  UpdateCheckState state;
  state.Set(1, std::nullopt);
  int stale = 0, current = 0;
  asio::co_spawn(io, state.WaitForChangeAsync(0, {}), [&](std::exception_ptr) { ++stale; });
  asio::co_spawn(io, state.WaitForChangeAsync(1, {}), [&](std::exception_ptr) { ++current; });
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(stale, 1);
  EXPECT_EQ(current, 0);
  state.Enter(UpdateCheckPhase::Waiting);
  io.restart();
  io.run();
  EXPECT_EQ(current, 1);
}

TEST(UpdateCheckStateTest, ACancelledWaitChangesNothing) {
  asio::io_context io;
  UpdateCheckState state;
  base::CancellationSource cancel;
  std::exception_ptr error;
  asio::co_spawn(io, state.WaitForChangeAsync(0, cancel.Token()),
                 [&](std::exception_ptr e) { error = e; });
  io.run_for(std::chrono::milliseconds(20));
  cancel.Cancel();
  io.restart();
  io.run();
  EXPECT_TRUE(base::IsCancellation(error));
  EXPECT_EQ(state.Snapshot(), UpdateCheckSnapshot{});
}

TEST(UpdateCheckStateTest, ARequestWaitLooksPastOtherChanges) {
  asio::io_context io;
  UpdateCheckState state;
  state.Enter(UpdateCheckPhase::Waiting);
  bool done = false;
  asio::co_spawn(io, state.WaitForRequestAsync({}), [&](std::exception_ptr) { done = true; });
  io.run_for(std::chrono::milliseconds(20));
  state.Set(1, std::nullopt);
  io.restart();
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(done);
  EXPECT_TRUE(state.TryRequest());
  io.restart();
  io.run();
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace trd::daemon::update
