// The login-window agent: rotates its log, builds its long-lived parts once,
// connects to the daemon again and again with a back-off, builds fresh parts
// for every accepted session, and ends the process at sign-in (or SIGTERM), on
// a version mismatch or protocol violation, or when a virtual HID device hangs.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/app/desktop_follower.h"
#include "agent/app/login_window_video.h"
#include "agent/app/virtual_hid_input.h"
#include "agent/shared/deadline_scheduler.h"
#include "agent/shared/helper_log.h"
#include "agent/shared/helper_outbox.h"
#include "agent/shared/helper_session.h"
#include "agent/shared/session_end.h"
#include "agent/shared/video_gate.h"

namespace trd::agent::app {

struct LoginWindowSessionParts {
  std::shared_ptr<LoginWindowVideo> video;
  std::shared_ptr<LoginWindowInput> input;
  std::shared_ptr<DesktopFollower> follower;
};

class RunOnce {
 public:
  explicit RunOnce(std::function<void()> action) : action_(std::move(action)) {}
  // True for the call that ran the action.
  bool run() {
    std::function<void()> action;
    {
      std::lock_guard guard(lock_);
      action = std::exchange(action_, nullptr);
    }
    if (!action) return false;
    action();
    return true;
  }

 private:
  std::mutex lock_;
  std::function<void()> action_;
};

class LoginWindowAgent final : public std::enable_shared_from_this<LoginWindowAgent> {
 public:
  static constexpr std::chrono::nanoseconds signInExitDelay = std::chrono::milliseconds(500);
  static constexpr std::chrono::nanoseconds videoStopGrace = std::chrono::seconds(1);

  using Connect =
      std::function<shared::HelperConnection::Opened(std::shared_ptr<shared::HelperOutbox>)>;
  using MakeParts =
      std::function<LoginWindowSessionParts(std::shared_ptr<shared::HelperOutbox>, bool onConsole)>;
  // Starts a session: routes its messages to the parts and calls back once
  // with its end.
  using Run =
      std::function<void(std::shared_ptr<shared::HelperSession>, const LoginWindowSessionParts&,
                         std::function<void(shared::SessionEnd)>)>;

  LoginWindowAgent(Connect connect, MakeParts makeParts, Run run,
                   std::shared_ptr<shared::DeadlineScheduler> scheduler,
                   std::function<void(shared::HelperExitCode)> exit, shared::HelperLog& log);

  void start();
  void sessionChanged(LoginWindowState state);
  void signIn(const std::string& reason);

 private:
  void attempt();
  void run(std::shared_ptr<shared::HelperSession> session,
           std::shared_ptr<shared::HelperOutbox> outbox, shared::UptimeInstant started);
  void ended(shared::SessionEnd end, shared::UptimeInstant started);
  void goOn(shared::SessionEnd end, std::chrono::nanoseconds lasted, bool hadSession);
  void exitOnce(shared::HelperExitCode code);
  template <class F>
  void at(std::chrono::nanoseconds after, F work);

  Connect connect_;
  MakeParts makeParts_;
  Run run_;
  std::shared_ptr<shared::DeadlineScheduler> scheduler_;
  std::function<void(shared::HelperExitCode)> exit_;
  shared::HelperLog& log_;

  std::mutex lock_;
  shared::ReconnectBackoff backoff_;
  shared::FirstOfRun retries_;
  std::optional<LoginWindowSessionParts> parts_;
  bool onConsole_ = false;
  bool signedIn_ = false;
  bool exited_ = false;
};

// Builds the login-window process and starts it; returns at once.
void runLoginWindow();

}  // namespace trd::agent::app
