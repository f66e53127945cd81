#include "daemon/ipc/handshake.h"

#include <boost/system/system_error.hpp>

namespace trd::daemon::ipc {

bool PeerFailures::Is(const std::exception_ptr& failure, const base::CancellationToken& token) {
  if (!failure) return false;
  try {
    std::rethrow_exception(failure);
  } catch (const IpcProtocolException&) {
    return true;
  } catch (const host::interop::IoException&) {
    return true;
  } catch (const boost::system::system_error& e) {
    if (base::IsCancellation(e.code())) return !token.IsCancellationRequested();
    return true;
  } catch (const std::system_error& e) {
    if (base::IsCancellation(e)) return !token.IsCancellationRequested();
    return true;
  } catch (...) {
    return false;
  }
}

ChannelAcceptOutcome AcceptFailure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const IpcProtocolException&) {
    return ChannelAcceptOutcome::ProtocolViolation;
  } catch (const std::exception& e) {
    return base::IsCancellation(e) ? ChannelAcceptOutcome::TimedOut
                                   : ChannelAcceptOutcome::Disconnected;
  } catch (...) {
    return ChannelAcceptOutcome::Disconnected;
  }
}

std::string_view LogName(ChannelAcceptOutcome outcome) {
  switch (outcome) {
    case ChannelAcceptOutcome::Accepted:
      return "Accepted";
    case ChannelAcceptOutcome::CallerRejected:
      return "CallerRejected";
    case ChannelAcceptOutcome::VersionMismatch:
      return "VersionMismatch";
    case ChannelAcceptOutcome::ProtocolViolation:
      return "ProtocolViolation";
    case ChannelAcceptOutcome::TimedOut:
      return "TimedOut";
    case ChannelAcceptOutcome::Disconnected:
      return "Disconnected";
  }
  return "Unknown";
}

uint32_t Handshake::HelloVersion(IpcChannel channel) {
  (void)ChannelName(channel);
  return channel == IpcChannel::Companion ? 2 : 1;
}

uint32_t Handshake::WelcomeVersion(IpcChannel channel) { return HelloVersion(channel); }

bool Handshake::AcceptsVersion(IpcChannel channel, uint32_t version) {
  switch (channel) {
    case IpcChannel::Helper:
    case IpcChannel::Indicator:
      return version == 1;
    case IpcChannel::Control:
    case IpcChannel::Companion:
      return true;
  }
  throw host::interop::ArgumentOutOfRangeException("channel");
}

}  // namespace trd::daemon::ipc
