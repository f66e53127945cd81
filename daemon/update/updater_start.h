// How a check starts the install: the daemon never installs a package itself; it starts a
// detached updater (a verified copy of its own bundle, handed the held updater lock) and
// learns from the lock when that updater has ended.
//
//   IUpdaterStarter& starter = ...;
//   UpdaterStart start = co_await starter.StartAsync({offer.Version, offer.Sha256});
//   if (start.Started) co_await start.Exited->WaitAsync(cancel);   // the updater has ended
//
// The starter takes "updater.lock" (UpdateFolder::TryLock) for the start and hands it to the
// updater; while the updater holds it no other update starts, and the daemon's hold on new
// sessions (update_check.h) lasts until `Exited` completes.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/task.h"
#include "daemon/host/cli/daemon_command_line.h"

namespace trd::daemon::update {

using host::cli::UpdaterRequest;

// The result of a start: either started, with a task that completes once the updater has
// ended (or has been waited for as long as the starter waits), or refused with a short
// problem text ("an update is running already", or a failure's message).
struct UpdaterStart {
  bool Started = false;
  std::optional<base::Task<>> Exited;
  std::optional<std::string> Problem;

  static UpdaterStart Running(base::Task<> exited) { return {true, std::move(exited), {}}; }
  static UpdaterStart Refused(std::string problem) { return {false, {}, std::move(problem)}; }
};

class IUpdaterStarter {
 public:
  virtual ~IUpdaterStarter() = default;
  // Starts the updater for `request`. Failures to start are a refused result, never an
  // exception, except for a caller's fault.
  virtual boost::asio::awaitable<UpdaterStart> StartAsync(const UpdaterRequest& request) = 0;
};

}  // namespace trd::daemon::update
