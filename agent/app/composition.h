// The agent's entry: the command line's modes, the exit line and codes of the
// user-session agent, and what stands between the user-session agent's parts:
// the video held until the desktop was reported, and the orderly end.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/capture/fresh_grants.h"
#include "agent/shared/agent_interfaces.h"
#include "agent/shared/deadline_scheduler.h"
#include "agent/shared/helper_health_state.h"
#include "agent/shared/helper_log.h"
#include "agent/shared/session_end.h"

namespace trd::agent::app {

enum class HelperMode { userSession, loginWindow, selfCheck, grantsCheck, screenRecordingCheck };

struct Arguments {
  Arguments() = delete;
  static constexpr std::string_view loginWindow = "--login-window";
  static constexpr std::string_view selfCheck = "--self-check";
  // The two child readings of the grants, as the fresh-grants reader runs them.
  static constexpr std::string_view grantsCheck = capture::FreshGrants::grantsCheckArgument;
  static constexpr std::string_view screenRecordingCheck =
      capture::FreshGrants::screenRecordingCheckArgument;
  // The mode of an argument list (the program path left out), or none.
  static std::optional<HelperMode> mode(const std::vector<std::string>& arguments);
};

struct Composition {
  Composition() = delete;
  // The exit code of a connection's end.
  static int32_t exitCode(shared::SessionEnd end);
  // "Exiting with <code> (<end>)."
  static std::string exitLine(shared::SessionEnd end);
  // Writes the exit line and ends the process with its code.
  [[noreturn]] static void exit(shared::SessionEnd end, shared::HelperLog& log);
  // "none", or the faults' names joined by ", ".
  static std::string describe(const std::vector<shared::HelperFault>& faults);
  // Logs every change of the fault list.
  static void logFaultChanges(shared::HelperHealthState& health, shared::HelperLog& log);
};

// Holds the daemon's video start until the desktop has been reported once.
class VideoAfterFirstReport final : public shared::VideoStopping,
                                    public std::enable_shared_from_this<VideoAfterFirstReport> {
 public:
  using Registration = std::function<void(std::function<void(bool)>)>;
  static std::shared_ptr<VideoAfterFirstReport> Make(std::shared_ptr<shared::VideoStopping> video,
                                                     const Registration& whenFirstReported,
                                                     shared::HelperLog& log);

  void start(shared::EncoderSettings settings) override;
  void stop() override;
  void apply(shared::EncoderSettings settings) override;
  void requestKeyframe() override;
  void stop(std::function<void()> then) override;

 private:
  VideoAfterFirstReport(std::shared_ptr<shared::VideoStopping> video, shared::HelperLog& log);
  void firstReport(bool reported);

  enum class Phase { waiting, reported, ended };
  std::shared_ptr<shared::VideoStopping> video_;
  shared::HelperLog& log_;
  std::mutex lock_;
  Phase phase_ = Phase::waiting;
  std::optional<shared::EncoderSettings> held_;
};

// Runs an action once, whoever asks first.
class FinishOnce {
 public:
  explicit FinishOnce(std::function<void()> action) : action_(std::move(action)) {}
  std::function<void()> take() {
    std::lock_guard guard(lock_);
    return std::exchange(action_, nullptr);
  }

 private:
  std::mutex lock_;
  std::function<void()> action_;
};

// Turns the end of the connection, or a SIGTERM, into one orderly end.
class UserSessionEnding final : public std::enable_shared_from_this<UserSessionEnding> {
 public:
  static constexpr std::chrono::nanoseconds videoStopLimit = std::chrono::seconds(1);
  static constexpr std::chrono::nanoseconds terminationFlush = std::chrono::milliseconds(500);

  UserSessionEnding(std::shared_ptr<shared::InputInjecting> injector,
                    std::shared_ptr<shared::VideoStopping> video, std::function<void()> stopDesktop,
                    std::function<void()> closeSession,
                    std::shared_ptr<shared::DeadlineScheduler> scheduler, shared::HelperLog& log,
                    std::function<void(int32_t)> exit, std::function<void()> terminate);

  void terminated();
  void sessionEnded(shared::SessionEnd end);

 private:
  enum class Phase { running, terminating, ended };
  void finish(shared::SessionEnd end, bool terminating);

  std::shared_ptr<shared::InputInjecting> injector_;
  std::shared_ptr<shared::VideoStopping> video_;
  std::function<void()> stopDesktop_;
  std::function<void()> closeSession_;
  std::shared_ptr<shared::DeadlineScheduler> scheduler_;
  shared::HelperLog& log_;
  std::function<void(int32_t)> exit_;
  std::function<void()> terminate_;
  std::mutex lock_;
  Phase phase_ = Phase::running;
};

}  // namespace trd::agent::app
