#include "daemon/remote/keep_awake.h"

#include <cstdio>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/host/interop/failure.h"

namespace trd::daemon::remote {

using host::interop::ArgumentException;
using host::interop::InvalidOperationException;
using host::interop::IoException;

namespace {
constexpr uint32_t kUnmakeable = 0xFFFFFFFF;
}  // namespace

// ---------------------------------------------------------------------------
// IdleSleepAssertion

IdleSleepAssertion::IdleSleepAssertion(std::shared_ptr<platform::power::IdleSleepRegistry> registry,
                                       OnWakeFailure on_wake_failure)
    : IdleSleepAssertion(
          std::string(kName),
          [registry](std::string_view type, std::string_view name) {
            return CreateIn(*registry, type, name);
          },
          [registry](uint32_t id) { return static_cast<uint32_t>(registry->Release(id)); },
          std::move(on_wake_failure)) {
  if (!registry) throw ArgumentException("registry");
}

IdleSleepAssertion::IdleSleepAssertion(std::string name, Create create, ReleaseOne release,
                                       OnWakeFailure on_wake_failure)
    : name_(std::move(name)),
      create_(std::move(create)),
      release_(std::move(release)),
      on_wake_failure_(std::move(on_wake_failure)) {
  if (!create_) throw ArgumentException("create");
  if (!release_) throw ArgumentException("release");
  if (!on_wake_failure_) throw ArgumentException("onWakeFailure");
}

std::pair<uint32_t, uint32_t> IdleSleepAssertion::CreateIn(
    platform::power::IdleSleepRegistry& registry, std::string_view type, std::string_view name) {
  const std::variant<platform::power::AssertionId, int32_t> made =
      type == kUserIsActive
          ? registry.DeclareUserActivity(std::string(name))
          : registry.CreateWithName(std::string(type), platform::power::kAssertionLevelOn,
                                    std::string(name));
  if (const auto* code = std::get_if<int32_t>(&made)) {
    return {
        *code == platform::power::kReturnBadArgument ? kUnmakeable : static_cast<uint32_t>(*code),
        0};
  }
  return {0, std::get<platform::power::AssertionId>(made)};
}

std::string IdleSleepAssertion::Refused(std::string_view call, std::string_view type,
                                        uint32_t code) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08x", code);
  return std::string(call) + " (" + std::string(type) + ") failed with 0x" + hex + ".";
}

void IdleSleepAssertion::Hold() {
  std::lock_guard lock(mutex_);
  if (disposed_) throw InvalidOperationException("The idle-sleep assertion is disposed.");
  if (user_activity_ == 0) {
    auto [code, id] = create_(kUserIsActive, name_);
    if (code != 0) {
      on_wake_failure_(Refused("IOPMAssertionDeclareUserActivity", kUserIsActive, code));
    } else {
      user_activity_ = id;
    }
  }
  for (size_t i = 0; i < kTypes.size(); ++i) {
    if (held_[i] != 0) continue;
    auto [code, id] = create_(kTypes[i], name_);
    if (code != 0) {
      ReleaseAll();
      throw IoException(Refused("IOPMAssertionCreateWithName", kTypes[i], code));
    }
    held_[i] = id;
  }
}

std::optional<std::string> IdleSleepAssertion::ReleaseAll() {
  if (user_activity_ != 0) {
    release_(user_activity_);
    user_activity_ = 0;
  }
  std::optional<std::string> first;
  for (size_t i = 0; i < kTypes.size(); ++i) {
    if (held_[i] == 0) continue;
    const uint32_t code = release_(held_[i]);
    if (code == 0) {
      held_[i] = 0;
    } else if (!first) {
      first = Refused("IOPMAssertionRelease", kTypes[i], code);
    }
  }
  return first;
}

void IdleSleepAssertion::Release() {
  std::lock_guard lock(mutex_);
  if (std::optional<std::string> failure = ReleaseAll()) throw IoException(*failure);
}

void IdleSleepAssertion::Dispose() {
  std::lock_guard lock(mutex_);
  if (disposed_) return;
  disposed_ = true;
  ReleaseAll();
}

// ---------------------------------------------------------------------------
// SessionKeepAwake

SessionKeepAwake::SessionKeepAwake(std::shared_ptr<ActiveSessions> sessions,
                                   std::shared_ptr<IKeepAwake> keep_awake,
                                   std::shared_ptr<IKeepAwakeLog> log)
    : sessions_(std::move(sessions)), keep_awake_(std::move(keep_awake)), log_(std::move(log)) {
  if (!sessions_) throw ArgumentException("sessions");
  if (!keep_awake_) throw ArgumentException("keepAwake");
  if (!log_) throw ArgumentException("log");
}

bool SessionKeepAwake::Apply(bool connected) {
  try {
    if (connected) {
      keep_awake_->Hold();
      log_->LogHeld();
    } else {
      keep_awake_->Release();
      log_->LogReleased();
    }
    return true;
  } catch (const std::exception& e) {
    if (connected) {
      log_->HoldFailed(e.what());
    } else {
      log_->ReleaseFailed(e.what());
    }
    return false;
  }
}

boost::asio::awaitable<void> SessionKeepAwake::RunAsync(base::CancellationToken cancel) {
  namespace asio = boost::asio;
  base::ChangeSubscription changes = sessions_->Subscribe();
  std::exception_ptr failure;
  try {
    while (true) {
      const bool connected = !sessions_->Snapshot().Sessions.empty();
      if (connected != held_ && Apply(connected)) held_ = connected;
      auto [ec] = co_await changes.WaitAsync(cancel, asio::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (held_ && Apply(false)) held_ = false;
  changes.Dispose();
  if (failure) std::rethrow_exception(failure);
  cancel.ThrowIfCancellationRequested();
}

// ---------------------------------------------------------------------------
// SystemPowerWatcher

SystemPowerMessage SystemPowerWatcher::Classify(uint32_t message_type) {
  switch (message_type) {
    case platform::power::kMessageCanSystemSleep:
      return SystemPowerMessage::CanSleep;
    case platform::power::kMessageSystemWillSleep:
      return SystemPowerMessage::WillSleep;
    case platform::power::kMessageSystemHasPoweredOn:
      return SystemPowerMessage::PoweredOn;
    default:
      return SystemPowerMessage::Other;
  }
}

std::unique_ptr<SystemPowerWatcher> SystemPowerWatcher::Start(Callback on_sleep, Callback on_wake,
                                                              OnFault on_fault,
                                                              std::string socket_path) {
  if (!on_sleep) throw ArgumentException("onSleep");
  if (!on_wake) throw ArgumentException("onWake");
  if (!on_fault) throw ArgumentException("onFault");
  std::unique_ptr<SystemPowerWatcher> watcher(new SystemPowerWatcher());
  watcher->on_sleep_ = std::move(on_sleep);
  watcher->on_wake_ = std::move(on_wake);
  watcher->on_fault_ = std::move(on_fault);
  SystemPowerWatcher* self = watcher.get();
  watcher->port_ = platform::power::PowerNotificationPort::Register(
      std::move(socket_path),
      [self](uint32_t type, intptr_t argument) { self->OnMessage(type, argument); });
  if (!watcher->port_) {
    throw InvalidOperationException("The system's power notifications can't be registered for.");
  }
  watcher->queue_ = std::make_unique<base::SerialQueue>(std::string(kQueueLabel));
  watcher->port_->SetQueue(watcher->queue_.get());
  return watcher;
}

void SystemPowerWatcher::OnMessage(uint32_t type, intptr_t argument) {
  try {
    const SystemPowerMessage kind = Classify(type);
    // The system waits for the answer to its sleep questions, disposed or not.
    if (kind == SystemPowerMessage::CanSleep || kind == SystemPowerMessage::WillSleep) {
      port_->AllowPowerChange(argument);
    }
    if (disposed_.load()) return;
    if (kind == SystemPowerMessage::WillSleep) on_sleep_();
    if (kind == SystemPowerMessage::PoweredOn) on_wake_();
  } catch (...) {
    on_fault_(std::current_exception());
  }
}

void SystemPowerWatcher::Dispose() {
  if (disposed_.exchange(true)) return;
  if (port_) port_->SetQueue(nullptr);
  if (queue_) {
    queue_->Drain();
    queue_->Stop();
    queue_->Join();
  }
  port_.reset();
  queue_.reset();
}

}  // namespace trd::daemon::remote
