#include "daemon/ipc/companion_channel.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/first_of.h"
#include "base/task.h"
#include "daemon/host/interop/failure.h"
#include "daemon/ipc/frame_stream.h"

namespace trd::daemon::ipc {

namespace asio = boost::asio;

namespace {

const IndicatorEnd kViolation{IndicatorEndReason::ProtocolViolation, nullptr};

// How a failure of the read loop ends it.
IndicatorEnd EndOf(const std::exception_ptr& failure, const base::CancellationToken& cancel) {
  try {
    std::rethrow_exception(failure);
  } catch (const IpcProtocolException&) {
    return {IndicatorEndReason::ProtocolViolation, failure};
  } catch (const std::exception& e) {
    if (base::IsCancellation(e) && cancel.IsCancellationRequested()) {
      return {IndicatorEndReason::Closed, nullptr};
    }
    if (!PeerFailures::Is(failure, cancel)) throw;
    return {IndicatorEndReason::Disconnected, failure};
  }
}

}  // namespace

asio::awaitable<IndicatorAccept> CompanionChannel::AcceptAsync(
    UnixSocket& input, UnixSocket& output, std::function<CallerCheck()> check_caller,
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

asio::awaitable<IndicatorEnd> CompanionChannel::ReadAsync(UnixSocket& input,
                                                          const CompanionSources& sources,
                                                          const CompanionRequests& requests,
                                                          base::CancellationToken cancel) {
  std::exception_ptr failure;
  try {
    for (;;) {
      std::optional<pb::CompanionToService> frame =
          co_await FrameStream::ReadAsync<pb::CompanionToService>(input, kReadMaxBytes, cancel);
      if (!frame) co_return IndicatorEnd{IndicatorEndReason::Closed, nullptr};
      switch (frame->message_case()) {
        case pb::CompanionToService::kStop:
          if (!requests.Stop) co_return kViolation;
          requests.Stop();
          break;
        case pb::CompanionToService::kClose:
          if (!sources.Close || !sources.Close->Close) co_return kViolation;
          sources.Close->Close();
          break;
        case pb::CompanionToService::kUpdateCheck:
          if (!requests.Updates) co_return kViolation;
          requests.Updates->Request();
          break;
        case pb::CompanionToService::kGrantsRequest: {
          pb::HelperGrant grant = frame->grants_request().grant();
          if (!sources.Grants || grant < pb::HELPER_GRANT_SCREEN_RECORDING ||
              grant > pb::HELPER_GRANT_REMOTE_DESKTOP) {
            co_return kViolation;
          }
          const supervision::IndicatorGrants& grants = *sources.Grants->Grants;
          supervision::GrantsRequestOutcome outcome =
              grants.Link()->RequestGrants(sources.Grants->SessionId, grant);
          // Already asked or already held: nothing more, and nothing logged again.
          if (outcome != supervision::GrantsRequestOutcome::Ignored) grants.Notify(grant, outcome);
          break;
        }
        case pb::CompanionToService::kReopen:
          if (!requests.Reopen) co_return kViolation;
          requests.Reopen();
          break;
        default:  // unset, a Hello, or a case this daemon doesn't know
          co_return kViolation;
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  co_return EndOf(failure, cancel);
}

asio::awaitable<IndicatorEnd> CompanionChannel::ServeAsync(UnixSocket& input, UnixSocket& output,
                                                           const CompanionSources& sources,
                                                           const CompanionRequests& requests,
                                                           base::CancellationToken cancel) {
  if (!sources.Sessions || !sources.Enrollment || sources.AgentVersion.empty()) {
    throw host::interop::ArgumentException("sources");
  }
  auto executor = co_await asio::this_coro::executor;
  base::ChangeSubscription session_changes = sources.Sessions->Subscribe();
  std::optional<base::ChangeSubscription> grant_changes;
  if (sources.Grants) grant_changes = sources.Grants->Grants->Status()->Subscribe();
  base::CancellationSource loops = base::CancellationSource::CreateLinked({cancel});

  StatusSources status;
  status.Sessions = sources.Sessions;
  status.Changes = session_changes.notices();
  status.Grants = sources.Grants;
  if (grant_changes) status.GrantChanges = grant_changes->notices();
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
  size_t first = 0;
  try {
    first = co_await base::FirstOf(push.WaitAsync(), read.WaitAsync());
  } catch (...) {
    first = read.IsDone() && !push.IsDone() ? 1 : 0;
  }
  loops.Cancel();
  for (base::Task<IndicatorEnd>* loop : {&push, &read}) {
    auto [ec] = co_await loop->WaitAsync({}, asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
  base::Task<IndicatorEnd>& ended_first = first == 0 ? push : read;
  base::Task<IndicatorEnd>& other = first == 0 ? read : push;
  if (cancel.IsCancellationRequested()) base::ThrowCancelled();
  if (ended_first.IsFaulted()) std::rethrow_exception(ended_first.Error());
  if (other.IsFaulted() && !base::IsCancellation(other.Error())) {
    std::rethrow_exception(other.Error());
  }
  co_return ended_first.Result();
}

}  // namespace trd::daemon::ipc
