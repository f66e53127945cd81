#include "daemon/ipc/helper_channel.h"

#include <boost/system/system_error.hpp>

namespace trd::daemon::ipc {

std::string_view LogName(HelperEndReason reason) {
  switch (reason) {
    case HelperEndReason::Closed:
      return "Closed";
    case HelperEndReason::Hung:
      return "Hung";
    case HelperEndReason::ProtocolViolation:
      return "ProtocolViolation";
    case HelperEndReason::Disconnected:
      return "Disconnected";
    case HelperEndReason::FramesStopped:
      return "FramesStopped";
  }
  return "Unknown";
}

HelperEnd HelperChannel::ReadFailure(const std::exception_ptr& failure,
                                     const base::CancellationToken& token) {
  try {
    std::rethrow_exception(failure);
  } catch (const IpcProtocolException&) {
    return {HelperEndReason::ProtocolViolation, failure};
  } catch (const boost::system::system_error& e) {
    if (base::IsCancellation(e.code())) {
      if (token.IsCancellationRequested()) throw;
      return {HelperEndReason::Hung, nullptr};
    }
    return {HelperEndReason::Disconnected, failure};
  } catch (const host::interop::IoException&) {
    return {HelperEndReason::Disconnected, failure};
  }
}

}  // namespace trd::daemon::ipc
