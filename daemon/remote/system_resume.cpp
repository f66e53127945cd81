#include "daemon/remote/system_resume.h"

#include "daemon/host/interop/failure.h"

namespace trd::daemon::remote {

base::CancellationToken SystemResume::Next() {
  std::lock_guard lock(mutex_);
  if (disposed_) throw host::interop::InvalidOperationException("The wake source is disposed.");
  return current_->Token();
}

void SystemResume::Notify() {
  std::shared_ptr<base::CancellationSource> woken;
  {
    std::lock_guard lock(mutex_);
    if (disposed_) return;
    woken = std::exchange(current_, std::make_shared<base::CancellationSource>());
  }
  woken->Cancel();
}

void SystemResume::Dispose() {
  std::lock_guard lock(mutex_);
  disposed_ = true;
}

}  // namespace trd::daemon::remote
