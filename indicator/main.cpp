// The console user's on-screen indicator: a panel that names every viewer of
// this machine while any is connected, with a Stop the person at the machine
// can press and a viewer cannot, and the bridge that carries clipboard text
// between the viewers and this desktop. Takes no arguments.
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "agent/shared/deadline_scheduler.h"
#include "base/leak_check.h"
#include "base/serial_queue.h"
#include "indicator/indicator_application.h"
#include "indicator/indicator_controller.h"
#include "indicator/indicator_log.h"
#include "indicator/system_pasteboard.h"
#include "platform/console/console_store.h"
#include "platform/console/session_dictionary.h"
#include "platform/files/file_watcher.h"
#include "platform/launchd/audit_sessions.h"
#include "platform/process/process_readings.h"
#include "platform/ui/clipboard_selection.h"
#include "platform/ui/gdk_screens.h"
#include "platform/ui/gtk_pill_panel.h"
#include "platform/ui/input_filter.h"
#include "platform/ui/toolkit.h"

namespace {

using namespace trd;

// The process-wide values, kept until the process exits.
std::shared_ptr<indicator::IndicatorApplication> application;
std::shared_ptr<indicator::IndicatorController> controller;

[[noreturn]] void Exit(int code) {
  base::CheckLeaksBeforeExit();
  std::fflush(nullptr);
  _exit(code);
}

std::optional<int32_t> OwnAuditSession() {
  const pid_t pid = getpid();
  const auto start = platform::process::ProcessReadings::StartTime(pid);
  if (!start) return std::nullopt;
  return platform::launchd::AuditSessions::Of(pid, *start,
                                              platform::launchd::AuditSessionRegistry());
}

}  // namespace

int main() {
  const indicator::IndicatorLog log = indicator::IndicatorLog::unified("Indicator");
  if (!platform::ui::InitToolkit()) {
    log.warning("No display to show the indicator on: exiting.");
    Exit(1);
  }
  application = std::make_shared<indicator::IndicatorApplication>();
  platform::ui::InstallInputFilter(
      [app = application](const platform::ui::SystemEvent& e) { return app->filter(e); });

  const auto dictionary = std::make_shared<platform::console::SignInSessionDictionary>(
      std::make_shared<platform::console::FileConsoleStore>(
          platform::console::FileConsoleStore::kDefaultPath),
      std::make_shared<platform::console::ScreenLockStore>(
          platform::console::ScreenLockStore::kDefaultPath),
      static_cast<uint32_t>(getuid()), OwnAuditSession());
  const auto main_thread = platform::ui::ToolkitMainThread();

  indicator::IndicatorControllerParts parts{
      .log = log,
      .scheduler = std::make_shared<agent::shared::UptimeDeadlineScheduler>(
          std::make_shared<base::SerialQueue>("IndicatorController.scheduler")),
      .main = main_thread,
      .application = application,
      .surface = std::make_shared<platform::ui::GtkPillPanel>(),
      .screens = std::make_shared<platform::ui::GdkScreenSource>(),
      .pasteboard =
          std::make_shared<indicator::SystemPasteboard>(platform::ui::ClipboardSelection::Create(
              main_thread, std::string(indicator::LocalClipboard::concealedType))),
      .clipboardQueue = std::make_shared<base::SerialQueue>("LocalClipboard"),
      .sessionDictionary = [dictionary] { return dictionary->CurrentDictionary(); },
      .observeSessionActivity =
          [dictionary, main_thread](std::function<void(bool)> changed) -> std::shared_ptr<void> {
        // The session's activity follows the console record; its changes are
        // judged on the main thread, where the workspace's notices would arrive.
        auto last = std::make_shared<bool>(
            indicator::IndicatorController::sessionIsActive(dictionary->CurrentDictionary()));
        auto judge = [dictionary, last, changed] {
          const bool active =
              indicator::IndicatorController::sessionIsActive(dictionary->CurrentDictionary());
          if (active == *last) return;
          *last = active;
          changed(active);
        };
        return std::shared_ptr<platform::files::FileWatcher>(platform::files::FileWatcher::Start(
            platform::console::FileConsoleStore::kDefaultPath,
            [main_thread, judge] { main_thread->post(judge); },
            {.folder_may_come_later = true, .thread_name = "SessionWatch"}));
      },
      .currentEvent = platform::ui::CurrentSystemEvent,
      .open = nullptr,
      .exit = Exit,
  };
  controller = indicator::IndicatorController::make(std::move(parts));
  controller->start();
  platform::ui::RunMainLoop();
  Exit(0);
}
