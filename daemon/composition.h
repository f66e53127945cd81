// The daemon's composition: its singletons and long-running parts.
#pragma once

#include <memory>

#include "daemon/host/program.h"

namespace trd::daemon {

// Builds the singletons in their order and registers the long-running parts in start order.
std::shared_ptr<void> ComposeDaemon(host::HostContext& context);

}  // namespace trd::daemon
