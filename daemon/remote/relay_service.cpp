#include "daemon/remote/relay_service.h"

#include "daemon/host/agent_version.h"
#include "daemon/host/interop/failure.h"

namespace trd::daemon::remote {

namespace asio = boost::asio;

RelayService::RelayService(asio::any_io_executor executor, Parts parts,
                           const host::logging::LoggerFactory& loggers)
    : host::BackgroundService(std::move(executor)),
      parts_(std::move(parts)),
      log_(std::make_shared<RelayLog>(loggers)) {
  if (!parts_.enrollment) throw host::interop::ArgumentException("enrollment");
  if (!parts_.starter) throw host::interop::ArgumentException("starter");
  if (!parts_.audit) throw host::interop::ArgumentException("audit");
  if (!parts_.status) throw host::interop::ArgumentException("status");
}

asio::awaitable<void> RelayService::ExecuteAsync(base::CancellationToken stopping) {
  // macOS is platform 1 of the contract; the daemon speaks for this build as that platform.
  std::shared_ptr<const host::IClock> clock = host::SystemClock::Instance();
  auto transport = std::make_shared<RelayTransport>(host::AgentVersion::Of(), 1, clock);
  const Parts parts = parts_;
  const std::shared_ptr<IRelayLog> log = log_;
  RelayRunner::Factory factory = [parts, transport, clock, log] {
    RelayClient::Parts client;
    client.enrollment = parts.enrollment;
    client.transport = transport;
    client.starter = parts.starter;
    client.audit = parts.audit;
    client.clock = clock;
    client.log = log;
    client.uninstaller = parts.uninstaller;
    client.helper = parts.helper;
    client.wake = parts.wake;
    client.sessions = parts.sessions;
    client.update_check = parts.update_check;
    client.welcomes = parts.welcomes;
    return std::make_shared<RelayClient>(std::move(client));
  };
  RelayRunner::NextChange next_change = [enrollment = parts.enrollment] {
    return enrollment->NextChange();
  };
  RelayRunner::Tracker tracker = [status = parts.status](std::shared_ptr<RelayClient> client) {
    status->Track(std::move(client));
  };
  co_await RelayRunner::RunAsync(std::move(factory), std::move(next_change), std::move(tracker),
                                 stopping);
}

}  // namespace trd::daemon::remote
