#include "daemon/ipc/indicator_availability.h"

#include "base/asio_cancellation.h"
#include "daemon/host/interop/failure.h"

namespace trd::daemon::ipc {

pb::AgentAvailability IndicatorAvailability::For(const Inputs& inputs) {
  if (inputs.Helper == nullptr) throw host::interop::ArgumentException("inputs.Helper");
  if (inputs.Enrollment != pb::ENROLLMENT_STATE_ENROLLED || !inputs.RelayConnected) {
    return pb::AGENT_AVAILABILITY_NOT_CONNECTED;
  }
  bool available = !inputs.UpdateHeld && inputs.AuditRecording && inputs.Helper->Connected &&
                   inputs.Helper->CaptureWorks();
  return available ? pb::AGENT_AVAILABILITY_AVAILABLE : pb::AGENT_AVAILABILITY_UNAVAILABLE;
}

AvailabilityWatch::AvailabilityWatch(Read read, Wait wait)
    : read_(std::move(read)), wait_(std::move(wait)) {
  if (!read_) throw host::interop::ArgumentException("read");
  if (!wait_) throw host::interop::ArgumentException("wait");
}

AvailabilityWatch::Wait AvailabilityWatch::DefaultWait() {
  return [](base::CancellationToken cancel) { return base::Delay(kPause, std::move(cancel)); };
}

boost::asio::awaitable<pb::AgentAvailability> AvailabilityWatch::WaitForChangeAsync(
    pb::AgentAvailability known, base::CancellationToken cancel) {
  for (;;) {
    co_await wait_(cancel);
    cancel.ThrowIfCancellationRequested();
    pb::AgentAvailability current = read_();
    if (current != known) co_return current;
  }
}

}  // namespace trd::daemon::ipc
