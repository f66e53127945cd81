#include "daemon/update/daemon_updater_starter.h"

#include "daemon/host/interop/failure.h"

namespace trd::daemon::update {

using host::interop::AccessDeniedException;
using host::interop::ArgumentException;
using host::interop::IoException;

pid_t UpdaterLaunch::Launch(const UpdateFolder& folder, const UpdaterCopy& copy,
                            const UpdaterRequest& request, const UpdateLock& lock,
                            const Spawn& spawn) {
  std::vector<std::string> command_line = {copy.Make(), "update"};
  for (std::string& option : host::cli::UpdaterCommandLine::FormatOptions(request))
    command_line.push_back(std::move(option));
  return spawn(command_line, folder.PathOf(UpdateFolder::kUpdaterLog), lock.Descriptor().Get());
}

DaemonUpdaterStarter::DaemonUpdaterStarter(boost::asio::any_io_executor executor,
                                           std::shared_ptr<const UpdateFolder> folder,
                                           std::shared_ptr<UpdaterCopy> copy,
                                           UpdaterLaunch::Spawn spawn,
                                           std::function<void(pid_t)> reap,
                                           std::shared_ptr<host::IClock> time)
    : executor_(std::move(executor)),
      folder_(std::move(folder)),
      copy_(std::move(copy)),
      spawn_(std::move(spawn)),
      reap_(std::move(reap)),
      time_(std::move(time)) {
  if (!folder_) throw ArgumentException("folder");
  if (!copy_) throw ArgumentException("copy");
  if (!spawn_) throw ArgumentException("spawn");
  if (!reap_) throw ArgumentException("reap");
  if (!time_) throw ArgumentException("time");
}

boost::asio::awaitable<UpdaterStart> DaemonUpdaterStarter::StartAsync(
    const UpdaterRequest& request) {
  std::string problem;
  try {
    folder_->EnsureFolder();
    std::optional<UpdateLock> lock = folder_->TryLock();
    if (!lock) co_return UpdaterStart::Refused("an update is running already");
    // The daemon's descriptor of the lock closes when this returns: the updater's inherited
    // one keeps it held.
    const pid_t pid = UpdaterLaunch::Launch(*folder_, *copy_, request, *lock, spawn_);
    reap_(pid);
    lock->Release();
    co_return UpdaterStart::Running(base::StartTask(executor_, EndedAsync(folder_, time_)));
  } catch (const IoException& failure) {
    problem = failure.what();
  } catch (const AccessDeniedException& failure) {
    problem = failure.what();
  }
  co_return UpdaterStart::Refused(problem);
}

boost::asio::awaitable<void> DaemonUpdaterStarter::EndedAsync(
    std::shared_ptr<const UpdateFolder> folder, std::shared_ptr<host::IClock> time) {
  const host::IClock::Monotonic start = time->MonotonicNow();
  for (;;) {
    co_await time->DelayAsync(kPollEvery, base::CancellationToken());
    if (time->MonotonicNow() - start >= kWaitLimit) co_return;
    bool running = false;
    try {
      running = folder->UpdaterRunning();
    } catch (const IoException&) {
    } catch (const AccessDeniedException&) {
    }
    if (!running) co_return;
  }
}

}  // namespace trd::daemon::update
