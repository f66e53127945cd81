// After every round of the relay client (one connection attempt and whatever came of it),
// `RelayBackoff` decides what comes next: how long to wait before connecting again, or that
// the device was removed and its credential must be forgotten.
//
// Failed rounds back off exponentially (1 s doubling to 60 s as the base, counted over at most
// six attempts), every wait is randomised to between half and all of its base so that many
// machines don't reconnect in step, a wait the relay asked for is honoured (up to an hour, and
// less than one and a half times it), a refused credential is tried again only after half an
// hour to an hour, and a wake of the machine reconnects at once. A connection that stayed
// welcomed for a minute or more starts the count again.
//
// Durations are whole 100 ns ticks; a duration times a fraction is rounded to the nearest tick.
// One back-off belongs to one relay client's loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace trd::daemon::remote {

// How a round ended.
enum class RelayEnd : int32_t {
  Failed = 0,        // any failure or fault; a close without a code the contract names
  Unauthorized = 1,  // the relay refused the connection with HTTP 401
  Replaced = 2,      // close 4409: a newer connection of the same device
  Removed = 3,       // close 4410, or "disconnect"
  Uninstall = 4,     // "uninstall"
  Resumed = 5,       // the machine woke from sleep during the round
};
std::string_view LogName(RelayEnd end);

// Either a delay, or no delay and the credential to forget.
struct RelayRetry {
  std::optional<std::chrono::nanoseconds> Delay;
  bool ForgetCredential = false;
  friend bool operator==(const RelayRetry&, const RelayRetry&) = default;
};
// "RelayRetry { Delay = 00:00:01.5000000, ForgetCredential = False }".
std::string LogText(const RelayRetry& retry);

class RelayBackoff {
 public:
  // A fresh uniform fraction in [0, 1) on every call.
  using RandomSource = std::function<double()>;

  static constexpr int kMaxAttempts = 6;
  static constexpr std::chrono::seconds kCeiling{60};
  static constexpr std::chrono::hours kAskedCeiling{1};
  static constexpr std::chrono::hours kUnauthorized{1};
  static constexpr std::chrono::seconds kWelcomedLongEnough{60};

  // Without a source, the process-wide thread-safe generator.
  explicit RelayBackoff(RandomSource random = {});

  // `connected` is how long the round's connection had been welcomed (0 when never);
  // `asked_wait` the wait the relay asked for when it refused the connection.
  RelayRetry Next(RelayEnd end, std::chrono::nanoseconds connected,
                  std::optional<std::chrono::nanoseconds> asked_wait);
  // The duration times (0.5 + 0.5 x a fresh fraction): at least half of it, less than all.
  std::chrono::nanoseconds Jitter(std::chrono::nanoseconds duration);

  // none -> Failed, 4409 -> Replaced, 4410 -> Removed, any other code -> Failed.
  static RelayEnd FromCloseCode(std::optional<int> code);

  int Attempts() const { return attempts_; }
  // The relay client's reset when a wait ended because the machine woke.
  void ResetAttempts() { attempts_ = 0; }

  // The process-wide source: a uniform fraction in [0, 1), safe from any thread.
  static double SharedRandom();

 private:
  RandomSource random_;
  int attempts_ = 0;
};

}  // namespace trd::daemon::remote
