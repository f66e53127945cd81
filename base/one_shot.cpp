#include "base/one_shot.h"

#include "base/asio_cancellation.h"

namespace trd::base {

boost::asio::awaitable<void> OneShot::WaitAsync(CancellationToken cancel) const {
  auto source = source_;
  if (source->IsCancellationRequested()) co_return;
  CancellationSource either = CancellationSource::CreateLinked({source->Token(), cancel});
  // Completes (posted to this coroutine's executor) when either fires.
  co_await base::WaitAsync(either.Token());
  if (!source->IsCancellationRequested()) ThrowCancelled();
}

}  // namespace trd::base
