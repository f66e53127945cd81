// Keeps the backend's record of whether this device requires an access key current: one
// report at start, another after every change of the kept credential, and another after a
// relay welcome when the backend's record may have gone stale. Each report is retried a few
// times with back-off (2 s doubling to 60 s, times a random factor in [0.5, 1); a longer
// Retry-After of the backend is honoured up to an hour), then given up until the next
// occasion.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/cancellation.h"
#include "base/one_shot.h"
#include "daemon/host/service_host.h"
#include "daemon/remote/access_key.h"
#include "daemon/remote/backend_clients.h"
#include "daemon/remote/enrollment_log.h"

namespace trd::daemon::remote {

class Enrollment;
class RelayWelcomes;

class AccessKeyReport {
 public:
  static constexpr int kAttempts = 5;

  // The setting to send, or none when not enrolled with this backend; may throw
  // RelayConnectionException when the credential can't be read just now.
  using SettingSource = std::function<boost::asio::awaitable<std::optional<AccessKeySetting>>(
      base::CancellationToken)>;
  // Waits the duration on the report's clock (throws the cancellation error when `cancel`
  // fires first).
  using Delay = std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds,
                                                           base::CancellationToken)>;
  // A uniform number in [0, 1).
  using Random = std::function<double()>;
  // The signal of the next occasion (a credential change, a relay welcome).
  using Signal = std::function<base::OneShot()>;

  // `delay` and `random` default to the system's timers and a random source of its own.
  AccessKeyReport(std::shared_ptr<IAccessKeyRequiredApi> client, SettingSource settings,
                  std::shared_ptr<IAccessKeyReportLog> log, Delay delay = {}, Random random = {});

  // Runs until cancelled (argument errors "credentialChanged", "relayWelcomed").
  boost::asio::awaitable<void> RunAsync(Signal credential_changed, Signal relay_welcomed,
                                        base::CancellationToken cancel);
  // One report: until taken, given up, not needed, or `change` fired.
  boost::asio::awaitable<void> ReportAsync(base::OneShot change, base::CancellationToken cancel);
  // Whether the current requirement differs from `last_recorded` (any failure: true).
  boost::asio::awaitable<bool> DiffersAsync(bool last_recorded, base::CancellationToken cancel);
  // The wait before the attempt after `attempt`.
  std::chrono::nanoseconds Backoff(int attempt, std::optional<std::chrono::seconds> retry_after);

 private:
  std::shared_ptr<IAccessKeyRequiredApi> client_;
  SettingSource settings_;
  std::shared_ptr<IAccessKeyReportLog> log_;
  Delay delay_;
  Random random_;
  bool confirmed_ = false;
  std::optional<bool> last_recorded_;
};

// The long-running part: the report over the enrollment's change signal and the relay's
// welcomes, ending quietly when the daemon stops.
class AccessKeyReportService final : public host::BackgroundService {
 public:
  AccessKeyReportService(boost::asio::any_io_executor executor,
                         std::shared_ptr<AccessKeyReport> report,
                         std::shared_ptr<Enrollment> enrollment,
                         std::shared_ptr<RelayWelcomes> welcomes);
  std::string_view Name() const override { return "AccessKeyReportService"; }

 protected:
  boost::asio::awaitable<void> ExecuteAsync(base::CancellationToken stopping) override;

 private:
  std::shared_ptr<AccessKeyReport> report_;
  std::shared_ptr<Enrollment> enrollment_;
  std::shared_ptr<RelayWelcomes> welcomes_;
};

}  // namespace trd::daemon::remote
