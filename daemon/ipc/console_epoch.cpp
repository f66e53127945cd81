#include "daemon/ipc/console_epoch.h"

#include "daemon/host/interop/failure.h"

namespace trd::daemon::ipc {

namespace {
constexpr const char* kDisposed = "Cannot access a disposed object.";
}  // namespace

ConsoleEpoch::ConsoleEpoch() : current_(std::make_unique<base::CancellationSource>()) {}

base::CancellationToken ConsoleEpoch::Current() const {
  std::lock_guard lock(mutex_);
  if (current_ == nullptr) throw host::interop::InvalidOperationException(kDisposed);
  return current_->Token();
}

void ConsoleEpoch::Changed() {
  std::unique_ptr<base::CancellationSource> old;
  {
    std::lock_guard lock(mutex_);
    if (current_ == nullptr) throw host::interop::InvalidOperationException(kDisposed);
    old = std::exchange(current_, std::make_unique<base::CancellationSource>());
  }
  old->Cancel();
}

void ConsoleEpoch::Dispose() {
  std::lock_guard lock(mutex_);
  current_.reset();
}

}  // namespace trd::daemon::ipc
