// A process that uploads the audit records of a daemon directory until it is killed: the
// trail's writer and the audit upload over the folder, sending to the backend at the address
// given with the bearer token given. For the test that kills it mid-upload.
#include <unistd.h>

#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/url/url.hpp>

#include "base/one_shot.h"
#include "daemon/host/logging/logger.h"
#include "daemon/support/audit_folder.h"
#include "daemon/support/audit_trail.h"
#include "daemon/support/audit_upload.h"

int main(int argc, char** argv) {
  using namespace trd::daemon;
  if (argc != 4) return 2;
  auto directory = host::SocketDirectory::Open(argv[1], ::geteuid());
  host::logging::LoggerFactory loggers(nullptr);
  auto folder = std::make_shared<support::AuditFolder>(directory);
  auto trail = std::make_shared<support::AuditTrail>(
      folder, std::make_shared<support::AuditTrailLog>(loggers),
      std::make_shared<support::SystemAuditClock>());
  auto credential = std::make_shared<const remote::BearerCredential>(std::string(argv[3]));
  auto upload = std::make_shared<support::AuditUpload>(
      folder, trail,
      std::make_shared<remote::AuditIngestionClient>(boost::urls::url(argv[2]),
                                                     host::AgentVersion(1, 0, 0, 0), 1),
      [credential](trd::base::CancellationToken)
          -> boost::asio::awaitable<remote::BearerCredentialPtr> { co_return credential; },
      std::make_shared<support::AuditUploadLog>(loggers));
  trd::base::SignalSeries never;
  boost::asio::io_context io;
  boost::asio::co_spawn(io, trail->RunAsync({}), boost::asio::detached);
  support::AuditUpload::Signal next = [&never] { return never.Next(); };
  boost::asio::co_spawn(io, upload->RunAsync(std::move(next), {}), boost::asio::detached);
  std::thread second([&] { io.run(); });
  io.run();
  second.join();
}
