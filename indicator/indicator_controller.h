// The indicator's composition root: owns every long-lived part, starts the
// connect loop on a thread of its own, turns what it reports into pill updates,
// clipboard-bridge calls and the process exit, sends the local Stop, feeds the
// console-active gate, and refreshes the elapsed times while the pill shows.
// Used on the main thread, except for the runner's callbacks.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "agent/shared/deadline_scheduler.h"
#include "agent/shared/desktop_tracker.h"
#include "agent/shared/indicator_status.h"
#include "indicator/indicator_application.h"
#include "indicator/indicator_log.h"
#include "indicator/indicator_presentation.h"
#include "indicator/indicator_runner.h"
#include "indicator/indicator_session.h"
#include "indicator/local_clipboard.h"
#include "indicator/pill_controller.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/pill_surface.h"

namespace trd::indicator {

// What the controller is made from: the platform's parts and the ways out.
struct IndicatorControllerParts {
  IndicatorLog log;
  std::shared_ptr<agent::shared::DeadlineScheduler> scheduler;
  std::shared_ptr<platform::ui::MainThread> main;
  std::shared_ptr<IndicatorApplication> application;
  std::shared_ptr<platform::ui::PillSurface> surface;
  std::shared_ptr<const platform::ui::ScreenSource> screens;
  std::shared_ptr<Pasteboard> pasteboard;
  // The queue all pasteboard work runs on.
  std::shared_ptr<base::SerialQueue> clipboardQueue;
  // This login session's dictionary, or none.
  std::function<std::optional<agent::shared::SessionState::Dictionary>()> sessionDictionary;
  // Registers the session-activity observer (called on the main thread with
  // true when this session became the active console session, false when it
  // resigned); the registration lives as long as what it returns.
  std::function<std::shared_ptr<void>(std::function<void(bool)>)> observeSessionActivity;
  // The event being handled now, if any.
  std::function<std::optional<platform::ui::SystemEvent>()> currentEvent;
  // Opens a connection; the default opens "indicator.sock".
  IndicatorRunner::Open open;
  // Ends the process with the status; does not return in the program.
  std::function<void(int)> exit;
};

class IndicatorController : public std::enable_shared_from_this<IndicatorController> {
 public:
  static std::shared_ptr<IndicatorController> make(IndicatorControllerParts parts);

  // Wires input, Stop, notifications and the clipboard, and starts the runner
  // thread. Called once.
  void start();
  // Exits on a close by this sign-in; otherwise shows the status now and
  // re-arms the ticker.
  void show(const IndicatorStatus& status);
  // Re-arms the ticker for the next change of a shown elapsed time after `after`.
  void tick(WallTime after);
  // Whether the event being handled now is the local user's, not a viewer's.
  bool chosenLocally();

  // Whether this login session is the active console session: true unless its
  // dictionary says it is off the console.
  static bool sessionIsActive(
      const std::optional<agent::shared::SessionState::Dictionary>& dictionary);
  // Whether this login session is on the console and its screen unlocked.
  static bool sessionIsUnlockedOnConsole(
      const std::optional<agent::shared::SessionState::Dictionary>& dictionary);

  // For tests: the pill and whether a ticker is pending.
  PillController& pill() { return pill_; }
  bool tickerPending() const { return ticker_ != nullptr; }

 private:
  explicit IndicatorController(IndicatorControllerParts parts);

  // The session reference behind a lock, for the clipboard bridge's queue.
  struct CurrentSession {
    std::mutex lock;
    std::shared_ptr<IndicatorSession> session;
  };

  void render(WallTime now);
  void stopPressed();
  std::shared_ptr<ActiveGate> gate();
  bool isActive() const;
  bool isUnlockedOnConsole() const;

  IndicatorControllerParts parts_;
  const IndicatorLog log_;
  std::shared_ptr<ActiveGate> gate_;
  PillController pill_;
  std::shared_ptr<IndicatorSession> session_;
  std::shared_ptr<CurrentSession> clipboardSession_ = std::make_shared<CurrentSession>();
  std::shared_ptr<LocalClipboard> clipboard_;
  IndicatorStatus status_;
  std::unique_ptr<platform::ui::MainThread::Timer> ticker_;
  std::shared_ptr<void> observer_;
};

}  // namespace trd::indicator
