// The daemon's start of the updater: the updater lock taken, the verified copy made and started
// detached with "update --version <v> --sha256 <hash>" and the lock handed over as descriptor
// 3, and the wait for its end, told by the lock coming free (polled every 5 s, at most 1 h).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/host/clock.h"
#include "daemon/update/updater_copy.h"
#include "daemon/update/updater_start.h"

namespace trd::daemon::update {

struct UpdaterLaunch {
  using Spawn = std::function<pid_t(const std::vector<std::string>& command_line,
                                    const std::string& log, std::optional<int> descriptor)>;
  // Makes the copy and starts it for `request` with the held `lock`; its process id. The
  // copy's and the start's failures are `IoException`s.
  static pid_t Launch(const UpdateFolder& folder, const UpdaterCopy& copy,
                      const UpdaterRequest& request, const UpdateLock& lock, const Spawn& spawn);
};

class DaemonUpdaterStarter final : public IUpdaterStarter {
 public:
  static constexpr std::chrono::seconds kPollEvery{5};
  static constexpr std::chrono::hours kWaitLimit{1};

  DaemonUpdaterStarter(boost::asio::any_io_executor executor,
                       std::shared_ptr<const UpdateFolder> folder,
                       std::shared_ptr<UpdaterCopy> copy, UpdaterLaunch::Spawn spawn,
                       std::function<void(pid_t)> reap, std::shared_ptr<host::IClock> time);

  boost::asio::awaitable<UpdaterStart> StartAsync(const UpdaterRequest& request) override;

 private:
  // Completes once the lock is free (or can't be looked at), or 1 h after the start.
  static boost::asio::awaitable<void> EndedAsync(std::shared_ptr<const UpdateFolder> folder,
                                                 std::shared_ptr<host::IClock> time);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<const UpdateFolder> folder_;
  std::shared_ptr<UpdaterCopy> copy_;
  UpdaterLaunch::Spawn spawn_;
  std::function<void(pid_t)> reap_;
  std::shared_ptr<host::IClock> time_;
};

}  // namespace trd::daemon::update
