// The companion channel's request reader, apart from the status push so that what reads the
// app's frames links without the sources of a status.
#include "daemon/ipc/companion_channel.h"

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
        case pb::CompanionToService::kGrantsRequest:
          if (!IndicatorChannel::RequestGrant(sources.Grants, frame->grants_request().grant())) {
            co_return kViolation;
          }
          break;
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

}  // namespace trd::daemon::ipc
