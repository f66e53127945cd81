// The long-running part that holds the relay connection: one transport and one log for the
// daemon's life, and relay clients run one after another by the runner, each new one at a
// change of the enrollment. Viewer sessions start through the starter it is given.
#pragma once

#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "daemon/host/logging/logger.h"
#include "daemon/host/service_host.h"
#include "daemon/remote/relay_client.h"

namespace trd::daemon::remote {

class RelayService final : public host::BackgroundService {
 public:
  struct Parts {
    std::shared_ptr<IRelayEnrollment> enrollment;
    ViewerSessionStarter starter;
    std::shared_ptr<support::IAuditTrail> audit;
    std::shared_ptr<RelayStatus> status;
    // Optional.
    std::shared_ptr<ISelfUninstall> uninstaller;
    std::shared_ptr<supervision::HelperStatus> helper;
    std::shared_ptr<SystemResume> wake;
    std::shared_ptr<ActiveSessions> sessions;
    std::shared_ptr<IUpdateCheckState> update_check;
    std::shared_ptr<RelayWelcomes> welcomes;
  };

  // "enrollment", "starter", "audit" and "status" are required.
  RelayService(boost::asio::any_io_executor executor, Parts parts,
               const host::logging::LoggerFactory& loggers);
  std::string_view Name() const override { return "RelayService"; }

 protected:
  boost::asio::awaitable<void> ExecuteAsync(base::CancellationToken stopping) override;

 private:
  Parts parts_;
  std::shared_ptr<IRelayLog> log_;
};

}  // namespace trd::daemon::remote
