#include "base/one_shot.h"

#include "base/asio_cancellation.h"

namespace trd::base {

boost::asio::awaitable<void> OneShot::WaitFor(std::shared_ptr<CancellationSource> source,
                                              CancellationToken cancel) {
  if (source->IsCancellationRequested()) co_return;
  CancellationSource either = CancellationSource::CreateLinked({source->Token(), cancel});
  // Completes (posted to this coroutine's executor) when either fires.
  co_await base::WaitAsync(either.Token());
  if (!source->IsCancellationRequested()) ThrowCancelled();
}

}  // namespace trd::base
