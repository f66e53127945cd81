// The updater's reading of the running daemon's status over "control.sock": one request per
// query, within a time limit, on a loop of the calling thread's own (the updater does nothing
// else while it waits). A daemon that can't be had within the limit answers none.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "Ipc/local_ipc.pb.h"
#include "base/cancellation.h"
#include "daemon/ipc/socket_control_client.h"
#include "daemon/update/update_run.h"

namespace trd::daemon::update {

class DaemonStatusSource final : public IDaemonStatus {
 public:
  static constexpr std::chrono::seconds kConnectLimit{5};
  static constexpr std::chrono::seconds kUpdaterLimit{15};
  using NewClient = std::function<ipc::SocketControlClient()>;

  // A missing client factory is an `ArgumentException` "client".
  explicit DaemonStatusSource(
      std::chrono::nanoseconds limit,
      NewClient new_client = [] { return ipc::SocketControlClient(); });

  // The status, or none when the daemon isn't reachable, isn't trusted, fails the exchange or
  // doesn't answer within the limit. The caller's cancellation propagates.
  boost::asio::awaitable<std::optional<pb::StatusResponse>> QueryAsync(
      base::CancellationToken cancel);
  // `QueryAsync` run to its end on the calling thread.
  std::optional<pb::StatusResponse> Query() override;

 private:
  std::chrono::nanoseconds limit_;
  NewClient new_client_;
};

}  // namespace trd::daemon::update
