// The agent's own removal, started from inside the daemon (the companion app was removed for
// good): a detached run of the uninstall, whose output goes to a log of its own. The daemon
// learns only that it ended; a successful uninstall stops the daemon before that.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/task.h"

namespace trd::daemon::host {

class ISelfUninstall {
 public:
  struct Running {
    std::string Output;  // the path its output goes to
    base::Task<> Ended;  // completes when the uninstall process has ended
  };

  virtual ~ISelfUninstall() = default;
  // Starts the uninstall; an `IoException` when it can't be started.
  virtual boost::asio::awaitable<Running> StartAsync() = 0;
};

}  // namespace trd::daemon::host
