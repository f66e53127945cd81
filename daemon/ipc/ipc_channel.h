// The four local channels of the daemon and what is fixed per channel: socket
// file name and mode, how many connections are served at once, and the largest
// frame body in each direction.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string_view>

#include "ipc/shared_limits.h"

namespace trd::daemon::ipc {

enum class IpcChannel : int32_t { Helper = 0, Indicator = 1, Control = 2, Companion = 3 };

// "Helper", "Indicator", "Control", "Companion"; a value outside the four is an
// out-of-range argument ("channel").
std::string_view ChannelName(IpcChannel channel);

struct SocketPaths {
  // The daemon directory that holds the sockets.
  static constexpr std::string_view kDaemonDirectory = "/var/db/com.qk.vrx.remote-desktop";
  // "helper.sock", "indicator.sock", "control.sock", "companion.sock".
  static std::string_view FileName(IpcChannel channel);
  // 0600 for Helper and Control, 0666 for Indicator and Companion.
  static mode_t SocketMode(IpcChannel channel);
  // Whether the kernel tells which process wrote each read's bytes on the channel's
  // connections (SO_PASSCRED on the listening socket): on Companion's, whose peers are
  // checked at every request.
  static bool NamesSenders(IpcChannel channel);
};

struct IpcLimits {
  // Every connection's first frame, the client's Hello, whatever the channel.
  static constexpr int32_t kFirstMessageMaxBytes =
      static_cast<int32_t>(trd::ipc::IpcLimits::firstMessageMaxBytes);
  // Connections admitted at once: 1 for Helper and Indicator, 4 for Control and Companion.
  static int32_t MaxInstances(IpcChannel channel);
  // The largest frame body the daemon writes on the channel, Welcome included.
  static int32_t ServerToClientMaxBytes(IpcChannel channel);
  // The largest frame body the daemon reads from the channel's client after the Hello.
  static int32_t ClientToServerMaxBytes(IpcChannel channel);
};

}  // namespace trd::daemon::ipc
