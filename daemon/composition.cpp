#include "daemon/composition.h"

#include "daemon/host/socket_directory.h"
#include "daemon/host/standard_error.h"

namespace trd::daemon {

namespace {

// The singletons the host creates once and hands to every part that needs them. Members are
// created in declaration order and destroyed in the reverse order, after the host.
// A subsystem adds its singletons here, in their place in the order.
struct DaemonSingletons {
  std::shared_ptr<host::SocketDirectory> socket_directory;
  std::shared_ptr<host::IStandardErrorRotation> standard_error_rotation;
};

}  // namespace

std::shared_ptr<void> ComposeDaemon(host::HostContext& context) {
  auto s = std::make_shared<DaemonSingletons>();
  const auto& executor = context.executor;
  const auto& loggers = context.loggers;

  // Singletons, in creation order.
  s->socket_directory = context.directory;  // opened before the host; owned by the entry path
  s->standard_error_rotation = std::make_shared<host::StandardErrorRotation>();

  // Long-running parts, in start order; they stop in the reverse order. A subsystem adds its
  // parts here, in their place in the order.
  context.host.Add(std::make_shared<host::StandardErrorRotationService>(
      executor, s->standard_error_rotation, loggers));

  return s;
}

}  // namespace trd::daemon
