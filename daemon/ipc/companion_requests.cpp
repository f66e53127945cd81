// The companion channel's request reader, apart from the status push so that what reads the
// app's frames links without the sources of a status.
#include "daemon/ipc/companion_channel.h"

#include "daemon/ipc/frame_stream.h"

namespace trd::daemon::ipc {

namespace asio = boost::asio;

namespace {

const IndicatorEnd kViolation{IndicatorEndReason::ProtocolViolation, nullptr};

IndicatorEnd Violation(const std::string& text) {
  return {IndicatorEndReason::ProtocolViolation,
          std::make_exception_ptr(IpcProtocolException(text))};
}

// How a failure of the read loop ends it.
IndicatorEnd EndOf(const std::exception_ptr& failure, const SenderCheckedSocket& input,
                   const base::CancellationToken& cancel) {
  if (std::optional<pid_t> writer = input.Foreign()) {
    return Violation("Bytes on the connection came from " +
                     (*writer ? "process " + std::to_string(*writer)
                              : std::string("a process the kernel didn't name")) +
                     ", not from the process that connected.");
  }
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

asio::awaitable<IndicatorEnd> CompanionChannel::ReadAsync(SenderCheckedSocket& input,
                                                          const CompanionSources& sources,
                                                          const CompanionRequests& requests,
                                                          base::CancellationToken cancel) {
  std::exception_ptr failure;
  try {
    for (;;) {
      std::optional<pb::CompanionToService> frame =
          co_await FrameStream::ReadAsync<pb::CompanionToService>(input, kReadMaxBytes, cancel);
      if (!frame) co_return IndicatorEnd{IndicatorEndReason::Closed, nullptr};
      if (requests.CheckPeer) {
        if (CallerCheck check = requests.CheckPeer(); check != CallerCheck::Allowed) {
          co_return Violation("The peer isn't Tovan Endpoint of the console's user any more (" +
                              std::string(CallerCheckName(check)) + "): its request is refused.");
        }
      }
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
  co_return EndOf(failure, input, cancel);
}

}  // namespace trd::daemon::ipc
