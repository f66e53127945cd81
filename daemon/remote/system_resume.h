// Each wake of the machine from sleep, as a cancellation: `Next` gives a token that fires at
// the next wake, which cuts the relay client's waits short so it connects again at once.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "base/cancellation.h"

namespace trd::daemon::remote {

class SystemResume {
 public:
  SystemResume() = default;
  SystemResume(const SystemResume&) = delete;
  SystemResume& operator=(const SystemResume&) = delete;

  // Fires at the next wake; a token taken after a wake waits for the one after. Disposed: an
  // `InvalidOperationException`.
  base::CancellationToken Next();
  // A wake happened: a new token takes the current one's place, then the current one fires
  // (its callbacks only post work, so they run on the caller's thread).
  void Notify();
  void Dispose();

 private:
  std::mutex mutex_;
  std::shared_ptr<base::CancellationSource> current_ = std::make_shared<base::CancellationSource>();
  bool disposed_ = false;
};

}  // namespace trd::daemon::remote
