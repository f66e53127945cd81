#pragma once

// Grant readings as a new process sees them: the agent runs its own
// executable with a check argument as a short-lived child that prints one line.
// The first reading is made at start; later ones every second while something
// is missing inside a fast window, else every 30 seconds.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/shared/capture_grants.h"
#include "agent/shared/deadline_scheduler.h"
#include "agent/shared/helper_log.h"

namespace trd::agent::capture {

class FreshGrants : public std::enable_shared_from_this<FreshGrants> {
 public:
  static constexpr std::chrono::nanoseconds fastInterval = std::chrono::seconds(1);
  static constexpr std::chrono::nanoseconds slowInterval = std::chrono::seconds(30);
  static constexpr std::chrono::nanoseconds fastWindow = std::chrono::seconds(120);
  static constexpr std::chrono::nanoseconds checkTimeout = std::chrono::seconds(5);
  // How long a child has to exit after it was asked to end.
  static constexpr std::chrono::nanoseconds terminateGrace = std::chrono::seconds(1);
  static constexpr int pendingTries = 5;
  static constexpr char grantsCheckArgument[] = "--grants-check";
  static constexpr char screenRecordingCheckArgument[] = "--screen-recording-check";

  enum class ConsentAnswer { on, off, unreadable, unanswered };
  enum class CheckEnding { exited, ended, timedOut };
  struct ChildAnswer {
    bool screenRecording = false;
    ConsentAnswer consent = ConsentAnswer::unanswered;
    friend bool operator==(const ChildAnswer&, const ChildAnswer&) = default;
  };
  struct Answer {
    bool screenRecording = false;
    std::optional<bool> remoteDesktop;
  };
  // One check: `consent` asks for the consent too; absent means no answer.
  using Check = std::function<std::optional<Answer>(bool consent)>;
  struct CheckResult {
    bool changed = false;
    std::chrono::nanoseconds next{};
  };

  // The agent's own executable.
  static std::string SelfExecutable();

  // Makes the first reading by one --grants-check child, on the calling thread.
  static std::shared_ptr<FreshGrants> system(shared::HelperLog& log,
                                             std::shared_ptr<shared::DeadlineScheduler> scheduler,
                                             std::string executable = SelfExecutable());
  FreshGrants(std::optional<bool> remoteDesktopAtStart, bool consentPending,
              std::shared_ptr<shared::DeadlineScheduler> scheduler, Check check);

  shared::FreshGrantsReading reading() const;
  // Starts the check loop; `onChange` runs on the scheduler's queue after a
  // check whose reading differs from the one before.
  void start(std::function<void()> onChange);
  // Reopens the fast window; the next tick checks.
  void hurry();
  CheckResult checkNow();

  // One --grants-check run: the consent, or absent.
  static std::optional<bool> remoteDesktopByNewProcess(
      shared::HelperLog& log, const std::string& executable = SelfExecutable());
  // The child side: writes the line to `fd`.
  static void writeCheck(bool consent, int fd = 1);
  static std::optional<ChildAnswer> runCheck(const std::string& argument, shared::HelperLog& log,
                                             const std::string& executable);
  static std::optional<ChildAnswer> parse(std::string_view text, CheckEnding ending);

 private:
  void tick();

  struct State {
    shared::FreshGrantsReading reading;
    int pendingTries = 0;
  };
  struct Timing {
    shared::UptimeInstant fastUntil;
    shared::UptimeInstant nextCheck;
  };
  mutable std::mutex stateMutex_;
  State state_;
  Check check_;
  std::shared_ptr<shared::DeadlineScheduler> scheduler_;
  std::mutex timingMutex_;
  Timing timing_;
  std::function<void()> onChange_;
};

}  // namespace trd::agent::capture
