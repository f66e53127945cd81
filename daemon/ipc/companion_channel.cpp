#include "daemon/ipc/companion_channel.h"

#include <boost/asio/this_coro.hpp>

#include "base/task.h"
#include "daemon/host/interop/failure.h"
#include "daemon/ipc/frame_stream.h"

namespace trd::daemon::ipc {

namespace asio = boost::asio;

asio::awaitable<IndicatorAccept> CompanionChannel::AcceptAsync(
    SenderCheckedSocket& input, UnixSocket& output, std::function<CallerCheck()> check_caller,
    base::CancellationToken cancel) {
  co_return co_await Handshake::AcceptAsync(IpcChannel::Companion, input, output,
                                            std::move(check_caller), kHelloLimit,
                                            std::move(cancel));
}

pb::ServiceToCompanion CompanionChannel::ToMessage(pb::IndicatorStatus indicator,
                                                   const CompanionSources& sources) {
  pb::ServiceToCompanion m;
  pb::CompanionStatus& status = *m.mutable_status();
  status.set_agent_version(sources.AgentVersion);
  status.set_enrollment(sources.Enrollment());
  *status.mutable_indicator() = std::move(indicator);
  if (sources.DeviceId) {
    if (std::optional<std::string> id = sources.DeviceId()) status.set_device_id(*id);
  }
  return m;
}

asio::awaitable<IndicatorEnd> CompanionChannel::ServeAsync(SenderCheckedSocket& input,
                                                           UnixSocket& output,
                                                           const CompanionSources& sources,
                                                           const CompanionRequests& requests,
                                                           base::CancellationToken cancel) {
  if (!sources.Sessions || !sources.Enrollment || sources.AgentVersion.empty()) {
    throw host::interop::ArgumentException("sources");
  }
  auto executor = co_await asio::this_coro::executor;
  StatusSubscriptions subscriptions(sources.Sessions, sources.Grants);
  base::CancellationSource loops = base::CancellationSource::CreateLinked({cancel});

  StatusSources status = subscriptions.Sources();
  status.Availability = sources.Availability;
  status.Updates = sources.Updates;
  status.Close = sources.Close;
  status.AccessKey = sources.AccessKey;
  status.ViewerAddresses = true;
  // The companion has no replies to queue: the push only ever writes statuses.
  base::BoundedChannel<pb::ServiceToCompanion> nothing_queued(1);
  std::function<pb::ServiceToCompanion(pb::IndicatorStatus)> to_message =
      [sources](pb::IndicatorStatus indicator) { return ToMessage(std::move(indicator), sources); };

  base::Task<IndicatorEnd> push = base::StartTask(
      executor,
      IndicatorChannel::WriteAsync<pb::ServiceToCompanion>(
          output, std::move(status), nothing_queued, to_message, kWriteMaxBytes, loops.Token()));
  base::Task<IndicatorEnd> read =
      base::StartTask(executor, ReadAsync(input, sources, requests, loops.Token()));
  const size_t first = co_await IndicatorChannel::FirstLoopEndAsync(push, read, loops);
  co_return IndicatorChannel::LoopsEnd(first, push, read, cancel);
}

}  // namespace trd::daemon::ipc
