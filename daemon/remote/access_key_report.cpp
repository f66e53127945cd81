#include "daemon/remote/access_key_report.h"

#include <algorithm>

#include "base/asio_cancellation.h"
#include "base/first_of.h"
#include "base/uniform_random.h"
#include "daemon/host/interop/failure.h"
#include "daemon/remote/enrollment.h"
#include "daemon/remote/relay_access.h"

namespace trd::daemon::remote {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

asio::awaitable<void> SystemDelay(std::chrono::nanoseconds wait, base::CancellationToken cancel) {
  co_await base::Delay(std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait),
                       std::move(cancel));
}

}  // namespace

AccessKeyReport::AccessKeyReport(std::shared_ptr<IAccessKeyRequiredApi> client,
                                 SettingSource settings, std::shared_ptr<IAccessKeyReportLog> log,
                                 Delay delay, Random random)
    : client_(std::move(client)),
      settings_(std::move(settings)),
      log_(std::move(log)),
      delay_(delay ? std::move(delay) : Delay(SystemDelay)),
      random_(random ? std::move(random) : Random(base::UniformRandom)) {
  if (!client_) throw host::interop::ArgumentException("client");
  if (!settings_) throw host::interop::ArgumentException("settings");
  if (!log_) throw host::interop::ArgumentException("log");
}

std::chrono::nanoseconds AccessKeyReport::Backoff(int attempt,
                                                  std::optional<std::chrono::seconds> retry_after) {
  const int doublings = std::clamp(attempt - 1, 0, 10);
  const auto base = std::min<std::chrono::nanoseconds>(2s * (int64_t(1) << doublings), 60s);
  const double factor = 0.5 + 0.5 * std::clamp(random_(), 0.0, 1.0);
  auto wait = std::chrono::nanoseconds(static_cast<int64_t>(base.count() * factor));
  if (retry_after && *retry_after > wait)
    wait = std::min<std::chrono::nanoseconds>(*retry_after, 1h);
  return wait;
}

asio::awaitable<void> AccessKeyReport::ReportAsync(base::OneShot change,
                                                   base::CancellationToken cancel) {
  for (int attempt = 1;; ++attempt) {
    AccessKeyReportResult result;
    bool sent = false;
    try {
      const std::optional<AccessKeySetting> setting = co_await settings_(cancel);
      if (!setting) co_return;  // not enrolled with this backend: nothing to report
      sent = setting->Required;
      result = co_await client_->ReportAsync(setting->Required, setting->Proof, cancel);
    } catch (const RelayConnectionException&) {
      result = AccessKeyReportResult::Later("the credential couldn't be read");
    } catch (const std::exception& e) {
      if (base::IsCancellation(e) && cancel.IsCancellationRequested()) throw;
      result = AccessKeyReportResult::Later(host::interop::FailureTypeName(e));
    }
    if (result.Taken) {
      confirmed_ = true;
      last_recorded_ = result.Recorded;
      if (result.Recorded == sent) {
        log_->LogReported(sent);
      } else {
        log_->LogDiffers(sent, result.Recorded);
      }
      co_return;
    }
    const std::string detail = result.Detail.value_or("-");
    if (attempt >= kAttempts) {
      log_->LogGaveUp(attempt, detail);
      co_return;
    }
    const std::chrono::nanoseconds wait = Backoff(attempt, result.RetryAfter);
    log_->LogNotReported(detail, attempt, wait);
    const std::size_t first =
        co_await base::FirstOf(delay_(wait, cancel), change.WaitAsync(cancel));
    if (first == 1) co_return;  // the credential changed: the run reports afresh
  }
}

asio::awaitable<bool> AccessKeyReport::DiffersAsync(bool last_recorded,
                                                    base::CancellationToken cancel) {
  try {
    const std::optional<AccessKeySetting> setting = co_await settings_(cancel);
    co_return setting.has_value() && setting->Required != last_recorded;
  } catch (const std::exception& e) {
    if (base::IsCancellation(e) && cancel.IsCancellationRequested()) throw;
  }
  co_return true;
}

asio::awaitable<void> AccessKeyReport::RunAsync(Signal credential_changed, Signal relay_welcomed,
                                                base::CancellationToken cancel) {
  if (!credential_changed) throw host::interop::ArgumentException("credentialChanged");
  if (!relay_welcomed) throw host::interop::ArgumentException("relayWelcomed");
  base::OneShot change = credential_changed();
  co_await ReportAsync(change, cancel);
  while (true) {
    const base::OneShot welcome = relay_welcomed();
    const std::size_t first =
        co_await base::FirstOf(change.WaitAsync(cancel), welcome.WaitAsync(cancel));
    if (first == 0) {
      change = credential_changed();
      confirmed_ = false;
      last_recorded_.reset();
      co_await ReportAsync(change, cancel);
    } else {
      bool again = !confirmed_;
      if (!again) again = co_await DiffersAsync(last_recorded_.value_or(false), cancel);
      if (again) co_await ReportAsync(change, cancel);
    }
  }
}

AccessKeyReportService::AccessKeyReportService(asio::any_io_executor executor,
                                               std::shared_ptr<AccessKeyReport> report,
                                               std::shared_ptr<Enrollment> enrollment,
                                               std::shared_ptr<RelayWelcomes> welcomes)
    : BackgroundService(std::move(executor)),
      report_(std::move(report)),
      enrollment_(std::move(enrollment)),
      welcomes_(std::move(welcomes)) {}

asio::awaitable<void> AccessKeyReportService::ExecuteAsync(base::CancellationToken stopping) {
  auto enrollment = enrollment_;
  auto welcomes = welcomes_;
  // Named before the call: g++ 12 destroys a coroutine argument converted from a temporary
  // twice, which would release the enrollment and the welcomes once too often.
  AccessKeyReport::Signal changed = [enrollment] { return enrollment->NextChange(); };
  AccessKeyReport::Signal welcomed = [welcomes] { return welcomes->Next(); };
  co_await report_->RunAsync(std::move(changed), std::move(welcomed), stopping);
}

}  // namespace trd::daemon::remote
