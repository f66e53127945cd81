// The daemon's own start of the uninstall: the installed program run detached with "uninstall"
// and its flag, its output appended to "/var/log/com.qk.vrx.remote-desktop.uninstall.log".
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "daemon/host/self_uninstall.h"

namespace trd::daemon::update {

class SelfUninstall final : public host::ISelfUninstall {
 public:
  static constexpr const char* kOutput = "/var/log/com.qk.vrx.remote-desktop.uninstall.log";
  using Start =
      std::function<pid_t(const std::vector<std::string>& command_line, const std::string& output)>;

  // `install_directory` is the running program's (the bundle's Contents folder); `flag` is
  // "--reset-grants" or "--follow-update".
  SelfUninstall(std::string install_directory, std::string flag, Start start = DefaultStart());

  // "uninstall", then the flag.
  std::vector<std::string> Arguments() const;
  // Starts it: the output's path and the process id. The `IoException` "This daemon isn't the
  // pkg's install." when it doesn't run from the package's install; the start's own failures
  // pass on.
  std::pair<std::string, pid_t> Started() const;
  // Started, with a task on `executor` that ends with the process (and reaps it).
  struct Begun {
    std::string Output;
    pid_t ProcessId = 0;
    base::Task<> Ended;
  };
  Begun Begin(const boost::asio::any_io_executor& executor) const;
  // `Begin` on the caller's executor.
  boost::asio::awaitable<Running> StartAsync() override;

  static Start DefaultStart();

 private:
  std::string install_directory_;
  std::string flag_;
  Start start_;
};

}  // namespace trd::daemon::update
