#include "daemon/update/daemon_status_source.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "daemon/host/interop/failure.h"
#include "daemon/update/update_holds.h"

namespace trd::daemon::update {

DaemonStatusSource::DaemonStatusSource(std::chrono::nanoseconds limit, NewClient new_client)
    : limit_(limit), new_client_(std::move(new_client)) {
  if (!new_client_) throw host::interop::ArgumentException("client");
}

boost::asio::awaitable<std::optional<pb::StatusResponse>> DaemonStatusSource::QueryAsync(
    base::CancellationToken cancel) {
  base::CancellationSource joined = base::CancellationSource::CreateLinked(
      cancel, std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit_));
  try {
    ipc::SocketControlClient client = new_client_();
    co_return co_await client.RequestStatusAsync(kConnectLimit, joined.Token());
  } catch (const std::exception& e) {
    if (base::IsCancellation(e) && cancel.IsCancellationRequested()) throw;
    if (!DaemonUnreachable(e)) throw;
  }
  co_return std::nullopt;
}

std::optional<pb::StatusResponse> DaemonStatusSource::Query() {
  boost::asio::io_context io;
  const base::CancellationToken none;
  auto answer = boost::asio::co_spawn(io, QueryAsync(none), boost::asio::use_future);
  io.run();
  return answer.get();
}

}  // namespace trd::daemon::update
