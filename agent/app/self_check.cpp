#include "agent/app/self_check.h"

#include <unistd.h>

#include <fmt/format.h>

#include "agent/app/process_exit.h"
#include "agent/app/system_services.h"
#include "agent/capture/display_stream.h"
#include "agent/capture/fresh_grants.h"
#include "agent/capture/screen_capture_frame_source.h"
#include "agent/capture/system_power_assertion.h"
#include "ipc/shared_limits.h"
#include "platform/grants/grant_store.h"
#include "platform/power/power_assertions.h"
#include "platform/process/process_readings.h"
#include "platform/screen/x11_screen_capture.h"

namespace trd::agent::app {

using shared::RemoteDesktopConsent;

void FirstFrameAnswer::give(SelfCheckFrame frame) {
  std::function<void(SelfCheckFrame)> waiter;
  {
    std::lock_guard guard(lock_);
    if (answer_) return;
    answer_ = frame;
    waiter = std::exchange(waiter_, nullptr);
  }
  if (waiter) waiter(frame);
}

void FirstFrameAnswer::wait(std::function<void(SelfCheckFrame)> then) {
  std::optional<SelfCheckFrame> now;
  {
    std::lock_guard guard(lock_);
    if (!answer_) {
      waiter_ = std::move(then);
      return;
    }
    now = answer_;
  }
  then(*now);
}

std::optional<int32_t> SystemSelfCheck::consoleAuditSession(
    const std::optional<platform::console::SessionDictionary>& d) {
  if (!d || d->empty()) return std::nullopt;
  const auto on = d->find(platform::console::kOnConsoleKey);
  if (on == d->end()) return std::nullopt;
  const bool* b = std::any_cast<bool>(&on->second);
  if (!b || !*b) return std::nullopt;
  const auto id = d->find(platform::console::kAuditIdKey);
  if (id == d->end()) return std::nullopt;
  if (const int32_t* v = std::any_cast<int32_t>(&id->second)) return *v;
  return std::nullopt;
}

SelfCheckReadings SystemSelfCheck::read(shared::HelperLog& log) {
  SelfCheckReadings r;
  r.processID = static_cast<int32_t>(getpid());
  r.effectiveUserID = geteuid();
  // The kernel's audit session, where it keeps one for the process.
  r.auditSessionID = platform::process::ProcessReadings::KernelAuditSession(getpid());
  r.consoleAuditSessionID =
      consoleAuditSession(SystemServices::get().sessions->CurrentDictionary());
  // The process held responsible for this one: the leader of its session, so
  // an agent started on its own (as the daemon starts it) answers for itself
  // and one started from a terminal has the terminal's shell answer for it.
  if (const pid_t leader = getsid(0); leader > 0)
    r.responsibleProcessID = static_cast<int32_t>(leader);
  platform::grants::GrantStore grants;
  r.screenRecordingGranted = grants.IsGranted(platform::grants::Grant::kScreenRecording);
  r.accessibilityGranted = grants.IsGranted(platform::grants::Grant::kAccessibility);
  const std::optional<bool> consent = capture::FreshGrants::remoteDesktopByNewProcess(log);
  r.remoteDesktopConsent = !consent   ? RemoteDesktopConsent::unknown
                           : *consent ? RemoteDesktopConsent::granted
                                      : RemoteDesktopConsent::denied;
  return r;
}

std::vector<SelfCheckLine> SelfCheck::lines(const SelfCheckReadings& r,
                                            const SelfCheckFrame& frame) {
  auto known = [](const std::optional<int32_t>& v) {
    return v ? std::to_string(*v) : std::string("unknown");
  };
  std::vector<SelfCheckLine> out;
  out.push_back({"euid", r.effectiveUserID == 0, fmt::format("value={}", r.effectiveUserID)});
  out.push_back(
      {"audit-session",
       r.auditSessionID && r.consoleAuditSessionID && *r.auditSessionID == *r.consoleAuditSessionID,
       fmt::format("own={} console={}", known(r.auditSessionID), known(r.consoleAuditSessionID))});
  out.push_back({"responsible", r.responsibleProcessID && *r.responsibleProcessID == r.processID,
                 r.responsibleProcessID
                     ? fmt::format("pid={} own={}", *r.responsibleProcessID, r.processID)
                     : fmt::format("pid=unavailable own={}", r.processID)});
  out.push_back({"screen-recording", r.screenRecordingGranted,
                 r.screenRecordingGranted ? "granted" : "denied"});
  out.push_back(
      {"accessibility", r.accessibilityGranted, r.accessibilityGranted ? "granted" : "denied"});
  out.push_back({"remote-desktop-consent", r.remoteDesktopConsent != RemoteDesktopConsent::unknown,
                 r.remoteDesktopConsent == RemoteDesktopConsent::granted  ? "on"
                 : r.remoteDesktopConsent == RemoteDesktopConsent::denied ? "off"
                                                                          : "unreadable"});
  if (const auto* c = std::get_if<SelfCheckFrame::Captured>(&frame.value)) {
    out.push_back({"frame", true, fmt::format("{}x{}", c->width, c->height)});
  } else {
    out.push_back(
        {"frame", false,
         std::holds_alternative<SelfCheckFrame::TimedOut>(frame.value) ? "timed-out" : "failed"});
  }
  return out;
}

std::vector<std::string> SelfCheck::report(const std::vector<SelfCheckLine>& lines) {
  std::vector<std::string> out;
  bool all = true;
  for (const auto& l : lines) {
    out.push_back(fmt::format("{}={} {}", l.check, l.passed ? "pass" : "fail", l.detail));
    all = all && l.passed;
  }
  out.push_back(all ? "result=pass" : "result=fail");
  return out;
}

void SelfCheck::firstFrame(FrameReader reader, std::chrono::nanoseconds limit,
                           std::shared_ptr<shared::DeadlineScheduler> scheduler,
                           std::function<void(SelfCheckFrame)> done) {
  auto answer = std::make_shared<FirstFrameAnswer>();
  auto cancel = std::make_shared<std::stop_source>();
  answer->wait(std::move(done));
  scheduler->schedule(shared::adding(scheduler->now(), limit), [answer, cancel] {
    answer->give(SelfCheckFrame::timedOut());
    cancel->request_stop();
  });
  reader(cancel->get_token(), [answer](SelfCheckFrame frame) { answer->give(frame); });
}

void SelfCheck::run(SelfCheckReadings readings, FrameReader reader,
                    std::shared_ptr<shared::DeadlineScheduler> scheduler,
                    std::function<void(std::vector<std::string>, int32_t)> done) {
  firstFrame(std::move(reader), within, scheduler, [readings, done](SelfCheckFrame frame) {
    const auto checks = lines(readings, frame);
    bool all = true;
    for (const auto& c : checks) all = all && c.passed;
    done(report(checks), all ? 0 : 1);
  });
}

void readFirstFrame(std::shared_ptr<capture::FrameSource> source, int64_t frameRate,
                    shared::HelperLog& log, std::stop_token cancel,
                    std::function<void(SelfCheckFrame)> give) {
  auto answer = std::make_shared<FirstFrameAnswer>();
  answer->wait([source, give](SelfCheckFrame frame) {
    source->stop();
    give(frame);
  });
  auto onCancel = std::make_shared<std::stop_callback<std::function<void()>>>(
      cancel, std::function<void()>([answer] { answer->give(SelfCheckFrame::timedOut()); }));
  shared::HelperLog* logp = &log;
  source->start(
      frameRate,
      [answer, onCancel](capture::CapturedFrame frame) {
        if (!frame.pixelBuffer) return;
        answer->give(
            SelfCheckFrame::captured(frame.pixelBuffer->width(), frame.pixelBuffer->height()));
      },
      [answer, logp](std::optional<std::error_code> error) {
        logp->warning("SelfCheck", fmt::format("Capture stopped: {}.",
                                               error && *error ? shared::HelperLog::describe(*error)
                                                               : std::string("no reason given")));
        answer->give(SelfCheckFrame::failed());
      },
      [answer, logp](std::error_code error) {
        if (!error) return;
        logp->warning("SelfCheck", fmt::format("Capture did not start: {}.",
                                               shared::HelperLog::describe(error)));
        answer->give(SelfCheckFrame::failed());
      });
}

void runSelfCheck() {
  shared::HelperLog& log = shared::HelperLog::standardError();
  const SelfCheckReadings readings = SystemSelfCheck::read(log);
  // The display capture of the user session, read at 1 frame per second.
  auto captureQueue =
      std::make_shared<base::SerialQueue>("com.qk.vrx.remote-desktop.agent.capture");
  auto screen = std::make_shared<platform::screen::X11ScreenCapture>();
  auto stream = std::make_shared<capture::SystemScreenStream>(screen, captureQueue, log);
  auto power = std::make_shared<capture::SystemPowerAssertion>(
      std::make_shared<platform::power::X11PowerAssertions>(), log);
  std::shared_ptr<capture::FrameSource> source = capture::ScreenCaptureFrameSource::Make(
      stream, power, std::make_shared<shared::UptimeDeadlineScheduler>(captureQueue),
      shared::StaticFrameRepeat(ipc::CaptureLimits::frameWait), log);
  FrameReader reader = [source, &log, captureQueue](std::stop_token cancel,
                                                    std::function<void(SelfCheckFrame)> give) {
    readFirstFrame(source, 1, log, std::move(cancel), std::move(give));
  };
  SelfCheck::run(readings, reader, shared::UptimeDeadlineScheduler::main(),
                 [&log](std::vector<std::string> lines, int32_t code) {
                   for (const auto& line : lines) log.information("SelfCheck", line);
                   ProcessExit::exit(code);
                 });
}

}  // namespace trd::agent::app
