// The relay service's log: the typed events of the relay client, its session router and
// signalling and its readiness reports, and the viewer session's whole lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "daemon/host/clock.h"
#include "daemon/host/logging/log_event.h"
#include "daemon/host/logging/log_rate_limit.h"
#include "daemon/host/logging/remote_events.h"

namespace trd::daemon::remote {

class IRelayLog {
 public:
  virtual ~IRelayLog() = default;
  virtual void LogConnected() = 0;
  virtual void LogConnectionFailed(std::string_view reason) = 0;
  virtual void CredentialRefused(std::string_view reason) = 0;
  virtual void LogReplaced() = 0;
  virtual void LogFault(std::string_view exception_type) = 0;
  virtual void LogRetrying(std::chrono::nanoseconds delay) = 0;
  virtual void LogFrameRefused(std::string_view problem) = 0;
  virtual void LogRemoved() = 0;
  virtual void LogRemovalSkipped() = 0;
  virtual void LogRemovalFailed(std::chrono::nanoseconds retry_in) = 0;
  virtual void MessageFault(std::string_view message_type, std::string_view exception_type) = 0;
  virtual void LogDeclinedBusy() = 0;
  virtual void LogSessionFault(std::string_view exception_type) = 0;
  virtual void LogDropped(std::string_view what) = 0;
  virtual void LogSignalingFailed(std::string_view line) = 0;
  virtual void LogUninstallStarted(std::string_view output) = 0;
  virtual void UninstallNotStarted(std::string_view reason) = 0;
  virtual void LogUninstallSkipped(std::string_view reason) = 0;
  virtual void LogAccessKeyRefused(std::string_view problem) = 0;
  virtual void LogReadinessReported(std::string_view state, std::string_view detail) = 0;
  virtual void ReadinessFault(std::string_view exception_type) = 0;
  virtual void LogResumed() = 0;
};

class RelayLog final : public IRelayLog {
 public:
  // `clock` times the limit of one refused or dropped frame of a kind a minute.
  explicit RelayLog(const host::logging::LoggerFactory& factory,
                    std::shared_ptr<const host::IClock> clock = host::SystemClock::Instance())
      : log_(factory), frames_(host::logging::LogRateLimit::kRefusals, std::move(clock)) {}
  explicit RelayLog(host::logging::Logger logger,
                    std::shared_ptr<const host::IClock> clock = host::SystemClock::Instance())
      : log_(std::move(logger)),
        frames_(host::logging::LogRateLimit::kRefusals, std::move(clock)) {}

  void LogConnected() override { log_.Log<"LogConnected">(); }
  void LogConnectionFailed(std::string_view reason) override {
    log_.Log<"LogConnectionFailed">(reason);
  }
  void CredentialRefused(std::string_view reason) override {
    log_.Log<"LogCredentialRefused">(reason);
  }
  void LogReplaced() override { log_.Log<"LogReplaced">(); }
  void LogFault(std::string_view type) override { log_.Log<"LogFault">(type); }
  void LogRetrying(std::chrono::nanoseconds delay) override {
    log_.Log<"LogRetrying">(Seconds(delay));
  }
  // The relay's frames come as fast as it sends them: one entry of a kind a minute.
  void LogFrameRefused(std::string_view problem) override {
    using host::logging::LogRateLimit;
    if (const std::optional<uint64_t> held_back = frames_.Take(LogRateLimit::Kind(307, problem))) {
      log_.LogHeldBack<"LogFrameRefused">(*held_back, problem);
    }
  }
  void LogRemoved() override { log_.Log<"LogRemoved">(); }
  void LogRemovalSkipped() override { log_.Log<"LogRemovalSkipped">(); }
  void LogRemovalFailed(std::chrono::nanoseconds retry_in) override {
    log_.Log<"LogRemovalFailed">(Seconds(retry_in));
  }
  void MessageFault(std::string_view message_type, std::string_view type) override {
    log_.Log<"LogMessageFault">(message_type, type);
  }
  void LogDeclinedBusy() override { log_.Log<"LogDeclinedBusy">(); }
  void LogSessionFault(std::string_view type) override { log_.Log<"LogSessionFault">(type); }
  void LogDropped(std::string_view what) override {
    using host::logging::LogRateLimit;
    if (const std::optional<uint64_t> held_back = frames_.Take(LogRateLimit::Kind(314, what))) {
      log_.LogHeldBack<"LogDropped">(*held_back, what);
    }
  }
  void LogSignalingFailed(std::string_view line) override { log_.Log<"LogSignalingFailed">(line); }
  void LogUninstallStarted(std::string_view output) override {
    log_.Log<"LogUninstallStarted">(output);
  }
  void UninstallNotStarted(std::string_view reason) override {
    log_.Log<"LogUninstallNotStarted">(reason);
  }
  void LogUninstallSkipped(std::string_view reason) override {
    log_.Log<"LogUninstallSkipped">(reason);
  }
  void LogAccessKeyRefused(std::string_view problem) override {
    log_.Log<"LogAccessKeyRefused">(problem);
  }
  void LogReadinessReported(std::string_view state, std::string_view detail) override {
    log_.Log<"LogReadinessReported">(state, detail);
  }
  void ReadinessFault(std::string_view type) override { log_.Log<"LogReadinessFault">(type); }
  void LogResumed() override { log_.Log<"LogResumed">(); }

 private:
  static double Seconds(std::chrono::nanoseconds d) {
    return std::chrono::duration<double>(d).count();
  }
  host::logging::EventLog<host::logging::RelayLogEvents> log_;
  host::logging::LogRateLimit frames_;
};

}  // namespace trd::daemon::remote
