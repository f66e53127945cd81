#include "daemon/update/update_service.h"

#include "base/uniform_random.h"
#include "daemon/host/interop/failure.h"
#include "daemon/remote/registration_setup.h"
#include "daemon/update/installed_bundle.h"
#include "daemon/update/update_check.h"
#include "daemon/update/update_check_loop.h"
#include "daemon/update/update_record.h"
#include "platform/process/process_readings.h"

namespace trd::daemon::update {

using host::interop::ArgumentException;

namespace {

// What a check has while the build has no package download or updater: an offered installer
// is refused before anything is fetched.
class NoStaging final : public IUpdateStaging {
 public:
  explicit NoStaging(std::shared_ptr<const UpdateFolder> folder) : folder_(std::move(folder)) {}
  bool UpdaterRunning() override { return folder_->UpdaterRunning(); }
  boost::asio::awaitable<DownloadResult> DownloadAsync(UpdateOffer,
                                                       base::CancellationToken) override {
    co_return DownloadResult{DownloadOutcome::Failed, "this build downloads no installer"};
  }
  std::unique_ptr<IInstallerFile> OpenIncoming() override { return nullptr; }
  void DiscardIncoming() override {}

 private:
  std::shared_ptr<const UpdateFolder> folder_;
};

class NoStarter final : public IUpdaterStarter {
 public:
  boost::asio::awaitable<UpdaterStart> StartAsync(const UpdaterRequest&) override {
    co_return UpdaterStart::Refused("this build starts no updater");
  }
};

// The processor architecture as the platform names it.
std::string_view ArchitectureName() {
#if defined(__aarch64__)
  return "Arm64";
#elif defined(__x86_64__)
  return "X64";
#else
  return "Unknown";
#endif
}

}  // namespace

UpdateService::UpdateService(asio::any_io_executor executor,
                             std::shared_ptr<UpdateCheckState> state,
                             std::shared_ptr<remote::ActiveSessions> sessions,
                             std::shared_ptr<host::SocketDirectory> directory,
                             const host::logging::LoggerFactory& loggers, Settings settings,
                             std::shared_ptr<host::IClock> time)
    : BackgroundService(std::move(executor)),
      state_(std::move(state)),
      sessions_(std::move(sessions)),
      directory_(std::move(directory)),
      loggers_(loggers),
      settings_(std::move(settings)),
      time_(std::move(time)) {
  if (!state_) throw ArgumentException("state");
  if (!sessions_) throw ArgumentException("sessions");
  if (!directory_) throw ArgumentException("directory");
  if (!time_) throw ArgumentException("time");
  if (!settings_.product) settings_.product = ProductName;
}

std::optional<boost::urls::url> UpdateService::BuiltInService() {
  return remote::RegistrationSetup::BuiltInUpdateService();
}

bool UpdateService::BreaksCheck(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const host::interop::IoException&) {
    return true;
  } catch (const host::interop::AccessDeniedException&) {
    return true;
  } catch (...) {
    return false;
  }
}

bool UpdateService::RunsFromTheInstalledBundle() {
  return InstalledBundle::RunsFrom(platform::process::ProcessReadings::SelfExecutable());
}

asio::awaitable<void> UpdateService::ExecuteAsync(base::CancellationToken stopping) {
  auto log = std::make_shared<UpdateCheckLog>(loggers_);
  const std::optional<std::string> product = settings_.product();
  const bool installed = settings_.installed ? settings_.installed() : RunsFromTheInstalledBundle();
  if (!product || !settings_.service || !installed) {
    if (!product) {
      log->LogNotConfigured(ArchitectureName());
    } else if (!settings_.service) {
      log->LogNoService();
    } else {
      log->LogNotInstalled();
    }
    state_->Set(pb::UPDATE_CHECK_RESULT_NOT_CONFIGURED, std::nullopt);
    co_return;
  }

  const host::AgentVersion running = host::AgentVersion::Of();
  auto folder = std::make_shared<const UpdateFolder>(directory_, UpdateFolder::kMaxPackageBytes);
  auto settings_file = std::make_shared<UpdateSettingsFile>(folder);
  const UpdateCheckTimings timings = settings_.timings;
  std::shared_ptr<UpdateHttp> http = UpdateHttp::Create(running, "macOS");
  auto gate = std::make_shared<ActiveSessionsGate>(sessions_);
  auto firmware = std::make_shared<FirmwareClient>(http);
  std::shared_ptr<IUpdateStaging> staging;
  std::shared_ptr<IUpdaterStarter> starter;
  InstallerPublisher publisher;
  if (settings_.install) {
    staging = settings_.install->staging(folder, http);
    starter = settings_.install->starter(folder);
    publisher = settings_.install->publisher;
  } else {
    staging = std::make_shared<NoStaging>(folder);
    starter = std::make_shared<NoStarter>();
  }
  auto records = std::make_shared<UpdateRecordFile>(folder);
  auto check = std::make_shared<UpdateCheck>(firmware, staging, gate, starter, state_, log, time_,
                                             publisher, [records] { return records->TryRead(); });

  UpdateCheckLoop loop(
      state_, timings,
      [service = *settings_.service, product = *product, settings_file] {
        return UpdateSource{service, product, settings_file->DeviceId(), "macos"};
      },
      [check, running, interval = timings.Interval](UpdateSource source,
                                                    base::CancellationToken cancel) {
        return check->RunAsync(std::move(source), running,
                               std::chrono::duration_cast<std::chrono::nanoseconds>(interval),
                               std::move(cancel));
      },
      &UpdateService::BreaksCheck, log, time_, base::UniformRandom, settings_.look);
  std::exception_ptr failure;
  try {
    co_await loop.RunAsync(stopping);
  } catch (...) {
    failure = std::current_exception();
  }
  gate->Dispose();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace trd::daemon::update
