// A process that keeps audit records until it is killed: the trail's writer over the audit
// folder of the daemon directory given, recording one event after another and printing the
// number of each record once it is kept ("kept <n>"). For the test that kills it mid-write.
#include <unistd.h>

#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/asio_cancellation.h"
#include "daemon/host/logging/logger.h"
#include "daemon/support/audit_folder.h"
#include "daemon/support/audit_trail.h"

int main(int argc, char** argv) {
  using namespace trd::daemon;
  if (argc != 2) return 2;
  auto directory = host::SocketDirectory::Open(argv[1], ::getuid());
  host::logging::LoggerFactory loggers(nullptr);
  auto trail =
      std::make_shared<support::AuditTrail>(std::make_shared<support::AuditFolder>(directory),
                                            std::make_shared<support::AuditTrailLog>(loggers),
                                            std::make_shared<support::SystemAuditClock>());
  boost::asio::io_context io;
  boost::asio::co_spawn(io, trail->RunAsync({}), boost::asio::detached);
  std::thread writer([&] { io.run(); });
  uint64_t reported = 0;
  for (int i = 0;; ++i) {
    const trd::base::CancellationToken kept = trail->NextKept();
    trail->Record(support::SessionEnded{"session-" + std::to_string(i),
                                        sessions::SessionEndReason::ViewerLeft});
    // Wait for the record to be kept, then tell which numbers are.
    std::promise<void> done;
    auto registration = kept.Register([&] { done.set_value(); });
    done.get_future().wait();
    const uint64_t through = trail->KeptThrough().value_or(0);
    for (uint64_t n = reported + 1; n <= through; ++n)
      std::printf("kept %llu\n", (unsigned long long)n);
    std::fflush(stdout);
    reported = through;
  }
}
