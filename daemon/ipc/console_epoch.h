// A cancellation renewed at every change of the console user: work linked to the current one
// is cancelled at the next change. The companion socket links each of its connections to it,
// so a change of console user ends all of them.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "base/cancellation.h"

namespace trd::daemon::ipc {

class ConsoleEpoch {
 public:
  ConsoleEpoch();
  ConsoleEpoch(const ConsoleEpoch&) = delete;
  ConsoleEpoch& operator=(const ConsoleEpoch&) = delete;

  // The cancellation of the current epoch. After `Dispose` the invalid-operation error
  // "Cannot access a disposed object.".
  base::CancellationToken Current() const;
  // Ends the current epoch and starts a new one. The old epoch's cancellation runs its callbacks
  // on the calling thread, after the new one is in place; work that reads `Current` from then
  // on belongs to the new epoch. After `Dispose` the same error as `Current`.
  void Changed();
  // Releases the current epoch without cancelling it.
  void Dispose();

 private:
  mutable std::mutex mutex_;
  std::unique_ptr<base::CancellationSource> current_;
};

}  // namespace trd::daemon::ipc
