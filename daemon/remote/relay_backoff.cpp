#include "daemon/remote/relay_backoff.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <random>

#include "base/time_text.h"
#include "daemon/host/interop/failure.h"
#include "daemon/remote/remote_contract.h"

namespace trd::daemon::remote {

namespace {

using std::chrono::nanoseconds;

// A duration times a fraction, rounded to the nearest 100 ns tick.
nanoseconds Times(nanoseconds duration, double factor) {
  const double ticks = static_cast<double>(std::chrono::duration_cast<Ticks>(duration).count());
  return Ticks(static_cast<int64_t>(std::llround(ticks * factor)));
}

}  // namespace

std::string_view LogName(RelayEnd end) {
  static constexpr std::string_view kNames[] = {"Failed",  "Unauthorized", "Replaced",
                                                "Removed", "Uninstall",    "Resumed"};
  const auto i = static_cast<int32_t>(end);
  return i >= 0 && i < 6 ? kNames[i] : std::string_view();
}

std::string LogText(const RelayRetry& retry) {
  std::string text = "RelayRetry { Delay = ";
  if (retry.Delay) base::AppendTimeSpan(text, *retry.Delay);
  text += ", ForgetCredential = ";
  text += retry.ForgetCredential ? "True" : "False";
  text += " }";
  return text;
}

double RelayBackoff::SharedRandom() {
  static std::mutex mutex;
  static std::mt19937_64 generator{std::random_device{}()};
  std::lock_guard lock(mutex);
  return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

RelayBackoff::RelayBackoff(RandomSource random)
    : random_(random ? std::move(random) : RandomSource(&RelayBackoff::SharedRandom)) {}

nanoseconds RelayBackoff::Jitter(nanoseconds duration) {
  return Times(duration, 0.5 + 0.5 * random_());
}

RelayRetry RelayBackoff::Next(RelayEnd end, nanoseconds connected,
                              std::optional<nanoseconds> asked_wait) {
  switch (end) {
    case RelayEnd::Failed:
    case RelayEnd::Replaced: {
      if (connected >= kWelcomedLongEnough) attempts_ = 0;
      const int n = attempts_;
      const nanoseconds base =
          n >= kMaxAttempts ? nanoseconds(kCeiling)
                            : std::min<nanoseconds>(std::chrono::seconds(1) * (1LL << n), kCeiling);
      attempts_ = std::min(n + 1, kMaxAttempts);
      nanoseconds delay = Jitter(base);
      if (asked_wait && *asked_wait > nanoseconds::zero()) {
        const nanoseconds asked = std::min<nanoseconds>(*asked_wait, kAskedCeiling);
        const nanoseconds wait =
            std::min<nanoseconds>(Times(asked, 1.0 + 0.5 * random_()), kAskedCeiling);
        delay = std::max(delay, wait);
      }
      return {delay, false};
    }
    case RelayEnd::Unauthorized:
      return {Jitter(kUnauthorized), false};
    case RelayEnd::Removed:
    case RelayEnd::Uninstall:
      return {std::nullopt, true};
    case RelayEnd::Resumed:
      attempts_ = 0;
      return {nanoseconds::zero(), false};
  }
  throw host::interop::ArgumentOutOfRangeException("end");
}

RelayEnd RelayBackoff::FromCloseCode(std::optional<int> code) {
  if (code == 4409) return RelayEnd::Replaced;
  if (code == 4410) return RelayEnd::Removed;
  return RelayEnd::Failed;
}

}  // namespace trd::daemon::remote
