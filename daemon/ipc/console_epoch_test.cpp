// The console epoch: each change cancels only what was linked to the epoch it ends.
#include "daemon/ipc/console_epoch.h"

#include <gtest/gtest.h>

#include "daemon/host/interop/failure.h"

namespace trd::daemon::ipc {
namespace {

TEST(ConsoleEpochTest, AChangeCancelsOnlyWorkOfTheEpochItEnds) {
  ConsoleEpoch epoch;
  const base::CancellationToken first = epoch.Current();
  base::CancellationToken seen_in_callback;
  auto registration = first.Register([&] { seen_in_callback = epoch.Current(); });
  epoch.Changed();
  EXPECT_TRUE(first.IsCancellationRequested());
  // The callback already saw the new epoch, which is live.
  EXPECT_FALSE(seen_in_callback.IsCancellationRequested());
  EXPECT_EQ(seen_in_callback, epoch.Current());

  // Two changes in a row: work linked between them is cancelled by the second only.
  const base::CancellationToken between = epoch.Current();
  EXPECT_FALSE(between.IsCancellationRequested());
  epoch.Changed();
  EXPECT_TRUE(between.IsCancellationRequested());
  const base::CancellationToken last = epoch.Current();
  EXPECT_FALSE(last.IsCancellationRequested());

  // Disposal releases without cancelling; afterwards the epoch can't be used.
  epoch.Dispose();
  EXPECT_FALSE(last.IsCancellationRequested());
  EXPECT_THROW(epoch.Current(), host::interop::InvalidOperationException);
  EXPECT_THROW(epoch.Changed(), host::interop::InvalidOperationException);
}

}  // namespace
}  // namespace trd::daemon::ipc
