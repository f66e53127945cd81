// The daemon's long-running part that keeps the installed system up to date: it decides once
// whether update checks can run for this daemon (a product for this machine, an update service
// for the backend the build names, and the daemon running from the installed bundle), builds
// the parts of one check, and runs the check loop until the daemon stops.
//
// Only input/output and access failures break a check off (it is tried again later); any
// other failure inside a check is a fault of the daemon's own and ends the service, which
// makes the host stop the daemon (exit 1, and the service manager starts it again).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/url/url.hpp>

#include "daemon/host/logging/logger.h"
#include "daemon/host/service_host.h"
#include "daemon/host/socket_directory.h"
#include "daemon/remote/active_sessions.h"
#include "daemon/update/installer_trust.h"
#include "daemon/update/update_check_loop.h"
#include "daemon/update/update_check_state.h"
#include "daemon/update/update_folder.h"
#include "daemon/update/update_http.h"
#include "daemon/update/update_staging.h"
#include "daemon/update/updater_start.h"

namespace trd::daemon::update {

namespace asio = boost::asio;

class UpdateService final : public host::BackgroundService {
 public:
  using Product = std::function<std::optional<std::string>()>;
  using InstalledTest = std::function<bool()>;
  using MakeStaging = std::function<std::shared_ptr<IUpdateStaging>(
      std::shared_ptr<const UpdateFolder>, std::shared_ptr<UpdateHttp>)>;
  using MakeStarter =
      std::function<std::shared_ptr<IUpdaterStarter>(std::shared_ptr<const UpdateFolder>)>;

  // How one check downloads, inspects and starts the updater, and whose signature a package
  // must carry.
  struct Install {
    MakeStaging staging;
    MakeStarter starter;
    InstallerPublisher publisher;
  };

  struct Settings {
    // The product this build asks for; the default is `ProductName`.
    Product product;
    // Replaces the test whether the daemon runs from the installed bundle (tests only).
    InstalledTest installed;
    // The update service's base address; none when the build names none.
    std::optional<boost::urls::url> service;
    // Without these, a check that would download refuses the installer (DOWNLOAD_FAILED).
    std::optional<Install> install;
    // The time between checks' looks at the wall clock.
    std::chrono::nanoseconds look = std::chrono::minutes(10);
    // The schedule's spans.
    UpdateCheckTimings timings;
  };

  // A missing state, sessions, directory or clock is an `ArgumentException` naming it.
  UpdateService(boost::asio::any_io_executor executor, std::shared_ptr<UpdateCheckState> state,
                std::shared_ptr<remote::ActiveSessions> sessions,
                std::shared_ptr<host::SocketDirectory> directory,
                const host::logging::LoggerFactory& loggers, Settings settings,
                std::shared_ptr<host::IClock> time);

  std::string_view Name() const override { return "UpdateService"; }

  // "tovan-remote-agent-mac".
  static std::optional<std::string> ProductName() { return "tovan-remote-agent-mac"; }
  // The update service of the backend environment this build was made for, or none.
  static std::optional<boost::urls::url> BuiltInService();
  // Input/output and access failures break a check off; any other failure passes on.
  static bool BreaksCheck(const std::exception_ptr& failure);
  // Whether the running executable lives in the installed bundle.
  static bool RunsFromTheInstalledBundle();

 protected:
  boost::asio::awaitable<void> ExecuteAsync(base::CancellationToken stopping) override;

 private:
  std::shared_ptr<UpdateCheckState> state_;
  std::shared_ptr<remote::ActiveSessions> sessions_;
  std::shared_ptr<host::SocketDirectory> directory_;
  host::logging::LoggerFactory loggers_;
  Settings settings_;
  std::shared_ptr<host::IClock> time_;
};

}  // namespace trd::daemon::update
