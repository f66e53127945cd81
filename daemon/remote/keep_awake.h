// Keeping the machine awake while viewers are connected, and following its sleep and wake.
//
// `IdleSleepAssertion` holds the two idle-sleep assertions ("PreventUserIdleSystemSleep",
// "PreventUserIdleDisplaySleep") and declares user activity once per hold, which turns a
// sleeping display on. `SessionKeepAwake` holds them exactly while at least one session is
// registered. `SystemPowerWatcher` receives the system's sleep and wake notices on the queue
// "com.qk.vrx.remote-desktop.system-power", answers the sleep questions at once, and calls
// its sleep and wake callbacks.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/cancellation.h"
#include "base/serial_queue.h"
#include "daemon/host/logging/log_event.h"
#include "daemon/host/logging/remote_events.h"
#include "daemon/remote/active_sessions.h"
#include "platform/power/idle_sleep_registry.h"
#include "platform/power/system_power_notices.h"

namespace trd::daemon::remote {

class IKeepAwake {
 public:
  virtual ~IKeepAwake() = default;
  virtual void Hold() = 0;
  virtual void Release() = 0;
};

class IdleSleepAssertion final : public IKeepAwake {
 public:
  static constexpr std::string_view kName = "A Tovan Remote Desktop session is connected.";
  static constexpr std::array<std::string_view, 2> kTypes = {"PreventUserIdleSystemSleep",
                                                             "PreventUserIdleDisplaySleep"};
  static constexpr std::string_view kUserIsActive = "UserIsActive";

  // (type, name) -> (result code, assertion id); the result 0 is success.
  using Create =
      std::function<std::pair<uint32_t, uint32_t>(std::string_view type, std::string_view name)>;
  using ReleaseOne = std::function<uint32_t(uint32_t id)>;
  using OnWakeFailure = std::function<void(const std::string& reason)>;

  // Over the registry of the system's assertions.
  IdleSleepAssertion(std::shared_ptr<platform::power::IdleSleepRegistry> registry,
                     OnWakeFailure on_wake_failure);
  IdleSleepAssertion(std::string name, Create create, ReleaseOne release,
                     OnWakeFailure on_wake_failure);
  ~IdleSleepAssertion() override { Dispose(); }

  // Takes every assertion not held, declaring user activity first when none is declared. A
  // failed assertion releases everything held and raises `Refused`'s failure; disposed: an
  // `InvalidOperationException`.
  void Hold() override;
  // Releases everything held; raises the first release failure (what couldn't be released is
  // kept for the next try).
  void Release() override;
  // Marks disposed and releases everything, ignoring failures.
  void Dispose();

  // The registry's call: "UserIsActive" declares user activity, any other type makes an
  // assertion at level 255. A type or name the registry can't take gives 0xFFFFFFFF.
  static std::pair<uint32_t, uint32_t> CreateIn(platform::power::IdleSleepRegistry& registry,
                                                std::string_view type, std::string_view name);
  // "<call> (<type>) failed with 0x<8 lower-case hex digits>."
  static std::string Refused(std::string_view call, std::string_view type, uint32_t code);

 private:
  std::optional<std::string> ReleaseAll();

  std::mutex mutex_;
  std::string name_;
  Create create_;
  ReleaseOne release_;
  OnWakeFailure on_wake_failure_;
  std::array<uint32_t, 2> held_ = {0, 0};
  uint32_t user_activity_ = 0;
  bool disposed_ = false;
};

class IKeepAwakeLog {
 public:
  virtual ~IKeepAwakeLog() = default;
  virtual void LogHeld() = 0;
  virtual void LogReleased() = 0;
  virtual void HoldFailed(const std::string& reason) = 0;
  virtual void ReleaseFailed(const std::string& reason) = 0;
  virtual void WakeFailed(const std::string& reason) = 0;
};

class KeepAwakeLog final : public IKeepAwakeLog {
 public:
  explicit KeepAwakeLog(host::logging::Logger logger) : log_(std::move(logger)) {}
  explicit KeepAwakeLog(const host::logging::LoggerFactory& factory) : log_(factory) {}
  void LogHeld() override { log_.Log<"LogHeld">(); }
  void LogReleased() override { log_.Log<"LogReleased">(); }
  void HoldFailed(const std::string& reason) override { log_.Log<"LogHoldFailed">(reason); }
  void ReleaseFailed(const std::string& reason) override { log_.Log<"LogReleaseFailed">(reason); }
  void WakeFailed(const std::string& reason) override { log_.Log<"LogWakeFailed">(reason); }

 private:
  host::logging::EventLog<host::logging::KeepAwakeLogEvents> log_;
};

// Holds the assertions while at least one session is registered.
class SessionKeepAwake {
 public:
  // All are required ("sessions", "keepAwake", "log").
  SessionKeepAwake(std::shared_ptr<ActiveSessions> sessions, std::shared_ptr<IKeepAwake> keep_awake,
                   std::shared_ptr<IKeepAwakeLog> log);

  // Follows the registry until `cancel` fires; releases what it holds when it ends.
  boost::asio::awaitable<void> RunAsync(base::CancellationToken cancel);
  // Holds (connected) or releases, and logs; false on a failure, so the next change tries again.
  bool Apply(bool connected);

 private:
  std::shared_ptr<ActiveSessions> sessions_;
  std::shared_ptr<IKeepAwake> keep_awake_;
  std::shared_ptr<IKeepAwakeLog> log_;
  bool held_ = false;
};

enum class SystemPowerMessage : int32_t { Other = 0, CanSleep = 1, WillSleep = 2, PoweredOn = 3 };

class SystemPowerWatcher {
 public:
  static constexpr std::string_view kQueueLabel = "com.qk.vrx.remote-desktop.system-power";
  using Callback = std::function<void()>;
  using OnFault = std::function<void(std::exception_ptr failure)>;

  // Registers for the notices on `socket_path`. Missing callbacks are argument errors
  // ("onSleep", "onWake", "onFault"); no registration is the invalid-operation error "The
  // system's power notifications can't be registered for.".
  static std::unique_ptr<SystemPowerWatcher> Start(
      Callback on_sleep, Callback on_wake, OnFault on_fault,
      std::string socket_path =
          std::string(platform::power::PowerNotificationPort::kDefaultSocket));
  ~SystemPowerWatcher() { Dispose(); }

  // Stops the notices, waits for a callback that is running, and releases the port (once).
  void Dispose();
  static SystemPowerMessage Classify(uint32_t message_type);

 private:
  SystemPowerWatcher() = default;
  void OnMessage(uint32_t type, intptr_t argument);

  Callback on_sleep_, on_wake_;
  OnFault on_fault_;
  std::unique_ptr<base::SerialQueue> queue_;
  std::unique_ptr<platform::power::PowerNotificationPort> port_;
  std::atomic<bool> disposed_{false};
};

}  // namespace trd::daemon::remote
