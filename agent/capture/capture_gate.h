#pragma once

// The frame source the video pipelines see: runs the inner (screen-capture)
// source only while the grants allow capture and a consumer asked for
// frames, starts it under a time limit, retries failures with growing waits,
// reports missing grants and lasting capture failures in the agent's health,
// recognises the local user's Stop Sharing, and hands out clients so that the
// most recent session owns the capture.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "agent/capture/capture_errors.h"
#include "agent/capture/capture_permissions.h"
#include "agent/capture/video_ports.h"
#include "agent/shared/agent_interfaces.h"
#include "agent/shared/deadline_scheduler.h"
#include "agent/shared/failure_run.h"
#include "agent/shared/helper_log.h"

namespace trd::agent::capture {

// The reporter key and texts of each grant fault.
struct GrantFaultText {
  shared::HelperFault fault;
  const char* reporter;
  const char* raised;
  const char* cleared;
};
const GrantFaultText& TextOf(shared::HelperFault fault);

class CaptureGate final : public FrameSource, public std::enable_shared_from_this<CaptureGate> {
 public:
  static constexpr std::chrono::nanoseconds permissionPoll = std::chrono::seconds(1);
  static constexpr std::chrono::nanoseconds startTimeout = std::chrono::seconds(5);
  static constexpr char captureReporter[] = "CaptureGate.capture";

  // Reads the grants; the gate calls it at every evaluation.
  using ReadGrants = std::function<shared::CaptureGrants()>;

  static std::shared_ptr<CaptureGate> Make(std::shared_ptr<FrameSource> source,
                                           ReadGrants permissions,
                                           std::shared_ptr<shared::HealthReporting> health,
                                           std::shared_ptr<shared::DeadlineScheduler> scheduler,
                                           shared::HelperLog& log,
                                           std::function<void()> onUserStopped);

  void start(int64_t frameRate, OnFrame onFrame, OnStop onStop, Completion done) override;
  void setFrameRate(int64_t frameRate) override;
  void stop() override;
  // A FrameSource of its own for one session.
  std::shared_ptr<FrameSource> client();
  // Evaluates now; the first evaluation starts the permission poll.
  void watch();
  void grantsChanged();

  // Client operations.
  void startFor(std::optional<int64_t> client, int64_t frameRate, OnFrame onFrame);
  void stopFor(std::optional<int64_t> client);
  void setFrameRateFor(std::optional<int64_t> client, int64_t frameRate);

 private:
  CaptureGate(std::shared_ptr<FrameSource> source, ReadGrants permissions,
              std::shared_ptr<shared::HealthReporting> health,
              std::shared_ptr<shared::DeadlineScheduler> scheduler, shared::HelperLog& log,
              std::function<void()> onUserStopped);

  enum class Inner { idle, starting, running };
  struct Request {
    int64_t frameRate;
    OnFrame onFrame;
  };
  struct State {
    int64_t attempt = 0;
    std::optional<Request> request;
    Inner inner = Inner::idle;
    std::optional<std::optional<std::error_code>> earlyStop;
    std::set<shared::HelperFault> grantFaults;
    bool captureUnavailable = false;
    bool failing = false;
    shared::FailureRun failures;
    std::optional<shared::UptimeInstant> retryAt;
    bool watching = false;
    std::optional<shared::UptimeInstant> startedAt;
    std::optional<int64_t> hungAttempt;
    std::optional<int64_t> owner;
    int64_t clients = 0;
  };

  class Lane;

  void evaluate();
  void schedulePoll(shared::UptimeInstant from);
  void queueStop();
  void startInner(int64_t attempt, Request request);
  void started(int64_t attempt, int64_t rateUsed);
  void startReturned(int64_t attempt);
  void delivered(int64_t attempt);
  void innerStopped(std::optional<std::error_code> error, int64_t attempt);
  void fail(int64_t attempt, std::optional<std::error_code> error);
  void handleUserStop(int64_t attempt);
  bool isUserStop(const std::optional<std::error_code>& error) const;

  const std::shared_ptr<FrameSource> source_;
  const ReadGrants permissions_;
  const std::shared_ptr<shared::HealthReporting> health_;
  const std::shared_ptr<shared::DeadlineScheduler> scheduler_;
  shared::HelperLog& log_;
  const std::function<void()> onUserStopped_;
  std::mutex evaluation_;
  std::mutex mutex_;
  State state_;
  std::shared_ptr<Lane> lane_;
};

}  // namespace trd::agent::capture
