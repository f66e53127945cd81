#include "daemon/ipc/ipc_channel.h"

#include "daemon/host/interop/failure.h"
#include "ipc/shared_limits.h"

namespace trd::daemon::ipc {
namespace {

using host::interop::ArgumentOutOfRangeException;

[[noreturn]] void BadChannel() { throw ArgumentOutOfRangeException("channel"); }

}  // namespace

std::string_view ChannelName(IpcChannel channel) {
  switch (channel) {
    case IpcChannel::Helper:
      return "Helper";
    case IpcChannel::Indicator:
      return "Indicator";
    case IpcChannel::Control:
      return "Control";
    case IpcChannel::Companion:
      return "Companion";
  }
  BadChannel();
}

std::string_view SocketPaths::FileName(IpcChannel channel) {
  switch (channel) {
    case IpcChannel::Helper:
      return "helper.sock";
    case IpcChannel::Indicator:
      return "indicator.sock";
    case IpcChannel::Control:
      return "control.sock";
    case IpcChannel::Companion:
      return "companion.sock";
  }
  BadChannel();
}

mode_t SocketPaths::SocketMode(IpcChannel channel) {
  switch (channel) {
    case IpcChannel::Helper:
    case IpcChannel::Control:
      return 0600;
    case IpcChannel::Indicator:
    case IpcChannel::Companion:
      return 0666;
  }
  BadChannel();
}

bool SocketPaths::NamesSenders(IpcChannel channel) {
  FileName(channel);  // a channel out of range fails there
  return channel == IpcChannel::Companion;
}

int32_t IpcLimits::MaxInstances(IpcChannel channel) {
  switch (channel) {
    case IpcChannel::Helper:
    case IpcChannel::Indicator:
      return 1;
    case IpcChannel::Control:
    case IpcChannel::Companion:
      return 4;
  }
  BadChannel();
}

int32_t IpcLimits::ServerToClientMaxBytes(IpcChannel channel) {
  switch (channel) {
    case IpcChannel::Helper:
      return static_cast<int32_t>(trd::ipc::IpcLimits::serviceToHelperMaxBytes);
    case IpcChannel::Indicator:
      return static_cast<int32_t>(trd::ipc::IndicatorLimits::maxBytes);
    case IpcChannel::Control:
      return 65'536;
    case IpcChannel::Companion:
      return 262'144;
  }
  BadChannel();
}

int32_t IpcLimits::ClientToServerMaxBytes(IpcChannel channel) {
  switch (channel) {
    case IpcChannel::Helper:
      return static_cast<int32_t>(trd::ipc::IpcLimits::helperToServiceMaxBytes);
    case IpcChannel::Indicator:
      return static_cast<int32_t>(trd::ipc::IndicatorLimits::maxBytes);
    case IpcChannel::Control:
      return 65'536;
    case IpcChannel::Companion:
      return 4'096;
  }
  BadChannel();
}

}  // namespace trd::daemon::ipc
