#include "agent/app/login_window.h"

#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>

#include <condition_variable>

#include "agent/app/display_reconfiguration_watch.h"
#include "agent/app/pointer_keeper.h"
#include "agent/app/process_exit.h"
#include "agent/app/system_services.h"
#include "agent/capture/capture_gate.h"
#include "agent/capture/capture_permissions.h"
#include "agent/capture/display_stream.h"
#include "agent/capture/screen_capture_frame_source.h"
#include "agent/capture/system_power_assertion.h"
#include "agent/capture/video_pipeline.h"
#include "agent/capture/video_toolbox_encoder.h"
#include "agent/shared/helper_health_state.h"
#include "agent/shared/standard_error_rotation.h"
#include "ipc/shared_limits.h"
#include "platform/power/power_assertions.h"
#include "platform/screen/x11_screen_capture.h"

namespace trd::agent::app {

using shared::HelperExitCode;
using shared::SessionEnd;
using shared::UptimeDeadlineScheduler;
using std::chrono::nanoseconds;

LoginWindowAgent::LoginWindowAgent(Connect connect, MakeParts makeParts, Run run,
                                   std::shared_ptr<shared::DeadlineScheduler> scheduler,
                                   std::function<void(HelperExitCode)> exit, shared::HelperLog& log)
    : connect_(std::move(connect)),
      makeParts_(std::move(makeParts)),
      run_(std::move(run)),
      scheduler_(std::move(scheduler)),
      exit_(std::move(exit)),
      log_(log) {}

template <class F>
void LoginWindowAgent::at(std::chrono::nanoseconds after, F work) {
  std::weak_ptr<LoginWindowAgent> weak = weak_from_this();
  scheduler_->schedule(shared::adding(scheduler_->now(), after), [weak, work = std::move(work)] {
    if (auto self = weak.lock()) work(*self);
  });
}

void LoginWindowAgent::start() {
  at(std::chrono::nanoseconds(), [](LoginWindowAgent& a) { a.attempt(); });
}

void LoginWindowAgent::attempt() {
  {
    std::lock_guard guard(lock_);
    if (signedIn_ || exited_) return;
  }
  const shared::UptimeInstant started = scheduler_->now();
  auto outbox = std::make_shared<shared::HelperOutbox>();
  shared::HelperConnection::Opened opened = connect_(outbox);
  if (opened.session) {
    run(std::move(opened.session), outbox, started);
  } else {
    ended(opened.ended.value_or(SessionEnd::disconnected), started);
  }
}

void LoginWindowAgent::run(std::shared_ptr<shared::HelperSession> session,
                           std::shared_ptr<shared::HelperOutbox> outbox,
                           shared::UptimeInstant started) {
  std::optional<LoginWindowSessionParts> parts;
  {
    std::lock_guard guard(lock_);
    if (!signedIn_ && !exited_) {
      parts = makeParts_(outbox, onConsole_);
      parts_ = parts;
      retries_.end();
    }
  }
  if (!parts) {
    session->close();
    return;
  }
  log_.information("LoginWindow", "Session accepted.");
  std::weak_ptr<LoginWindowAgent> weak = weak_from_this();
  run_(session, *parts, [weak, started](SessionEnd end) {
    if (auto self = weak.lock()) self->ended(end, started);
  });
  parts->follower->start();
}

void LoginWindowAgent::ended(SessionEnd end, shared::UptimeInstant started) {
  const std::chrono::nanoseconds lasted = shared::duration(scheduler_->now(), started);
  std::optional<LoginWindowSessionParts> parts;
  {
    std::lock_guard guard(lock_);
    parts = parts_;
  }
  if (!parts) {
    goOn(end, lasted, false);
    return;
  }
  parts->follower->stop();
  if (const int64_t dropped = parts->input->droppedCount(); dropped > 0) {
    log_.warning("LoginWindow", fmt::format("{} input events dropped in that session.", dropped));
  }
  std::weak_ptr<LoginWindowAgent> weak = weak_from_this();
  auto once = std::make_shared<RunOnce>([weak, end, lasted] {
    auto self = weak.lock();
    if (!self) return;
    std::optional<LoginWindowSessionParts> old;
    {
      std::lock_guard guard(self->lock_);
      old = std::exchange(self->parts_, std::nullopt);
    }
    // The parts own the session's queues, and this may run on one of them:
    // they are let go on the connection queue.
    self->at(std::chrono::nanoseconds(), [old = std::move(old)](LoginWindowAgent&) {});
    self->goOn(end, lasted, true);
  });
  parts->video->stop([once] { once->run(); });
  at(videoStopGrace, [once](LoginWindowAgent& a) {
    if (once->run()) {
      a.log_.warning("LoginWindow", fmt::format("Video did not stop within {}; going on anyway.",
                                                shared::LogLines::seconds(videoStopGrace)));
    }
  });
}

void LoginWindowAgent::goOn(SessionEnd end, std::chrono::nanoseconds lasted, bool hadSession) {
  std::chrono::nanoseconds delay{};
  bool signedIn;
  bool first = false;
  {
    std::lock_guard guard(lock_);
    delay = backoff_.next(lasted);
    signedIn = signedIn_;
    if (!hadSession) first = retries_.take();
  }
  if (!signedIn && end != SessionEnd::versionMismatch && end != SessionEnd::protocolViolation) {
    if (hadSession) {
      log_.information(
          "LoginWindow",
          fmt::format("Session ended ({}) after {}; connecting again in {}.", shared::Name(end),
                      shared::LogLines::seconds(lasted), shared::LogLines::seconds(delay)));
    } else if (first) {
      log_.information("LoginWindow",
                       fmt::format("Not connected ({}); trying again, unlogged here until a "
                                   "session is accepted.",
                                   shared::Name(end)));
    }
    at(delay, [](LoginWindowAgent& a) { a.attempt(); });
    return;
  }
  exitOnce(signedIn                             ? HelperExitCode::serviceClosed
           : end == SessionEnd::versionMismatch ? HelperExitCode::versionMismatch
                                                : HelperExitCode::protocolViolation);
}

void LoginWindowAgent::exitOnce(HelperExitCode code) {
  {
    std::lock_guard guard(lock_);
    if (exited_) return;
    exited_ = true;
  }
  exit_(code);
}

void LoginWindowAgent::sessionChanged(LoginWindowState state) {
  if (state == LoginWindowState::signedIn) {
    signIn("the session dictionary says so");
    return;
  }
  const bool on = state == LoginWindowState::onConsole;
  {
    std::lock_guard guard(lock_);
    onConsole_ = on;
    if (parts_) parts_->video->consoleChanged(on);
  }
  log_.information("LoginWindow", on ? "The login window is on the console."
                                     : "The login window is off the console.");
}

void LoginWindowAgent::signIn(const std::string& reason) {
  std::optional<LoginWindowSessionParts> parts;
  {
    std::lock_guard guard(lock_);
    if (signedIn_ || exited_) return;
    signedIn_ = true;
    parts = parts_;
  }
  log_.information("LoginWindow", fmt::format("Signed in ({}): capture stops.", reason));
  if (!parts) {
    exitOnce(HelperExitCode::serviceClosed);
    return;
  }
  parts->video->signIn();
  parts->follower->stop();
  at(signInExitDelay, [](LoginWindowAgent& a) { a.exitOnce(HelperExitCode::serviceClosed); });
}

// ---- The process ----

namespace {

constexpr std::chrono::nanoseconds kDeviceDeadline = std::chrono::seconds(3);

std::shared_ptr<UptimeDeadlineScheduler> SchedulerOn(std::shared_ptr<base::SerialQueue> queue) {
  return std::make_shared<UptimeDeadlineScheduler>(std::move(queue));
}

std::shared_ptr<base::SerialQueue> Queue(const char* role) {
  return std::make_shared<base::SerialQueue>(
      std::string("com.qk.vrx.remote-desktop.agent.login-window.") + role);
}

std::string OwnUserName() {
  if (const passwd* pw = getpwuid(geteuid())) return pw->pw_name;
  return std::to_string(geteuid());
}

// Accessibility at the login window: whether the virtual HID devices are there.
class LoginWindowAccessibility final : public capture::AccessibilityAuthorizing {
 public:
  explicit LoginWindowAccessibility(std::function<bool()> hasDevices)
      : hasDevices_(std::move(hasDevices)) {}
  bool hasAccess() const override { return hasDevices_(); }

 private:
  std::function<bool()> hasDevices_;
};

struct LoginWindowProcess {
  shared::HelperLog& log = shared::HelperLog::standardError();
  std::shared_ptr<HidInjector> hid;
  std::shared_ptr<HidReleaseRetry> releaseRetry;
  std::shared_ptr<capture::CaptureGate> frames;
  std::shared_ptr<PointerKeeper> keeper;
  std::shared_ptr<SignInWatcher> watcher;
  std::shared_ptr<DisplayReconfigurationWatch> displays;
  std::shared_ptr<LoginWindowAgent> agent;
  std::unique_ptr<TerminationSignal> termination;
  std::shared_ptr<platform::screen::X11ScreenCapture> screen;
  std::vector<std::shared_ptr<base::SerialQueue>> queues;

  void init();
  void start();
};

void LoginWindowProcess::init() {
  SystemServices& system = SystemServices::get();
  auto sessionReader = std::make_shared<CGLoginWindowSessionReader>(system.sessions);
  LoginWindowConsoleCheck consoleCheck{sessionReader, OwnUserName()};
  hid = std::make_shared<HidInjector>([consoleCheck] { return consoleCheck.isOn(); }, log);
  auto health = std::make_shared<shared::HelperHealthState>();

  // The one frame source of the process.
  auto captureQueue = Queue("capture");
  screen = std::make_shared<platform::screen::X11ScreenCapture>();
  auto stream = std::make_shared<capture::SystemScreenStream>(screen, captureQueue, log);
  auto power = std::make_shared<capture::SystemPowerAssertion>(
      std::make_shared<platform::power::X11PowerAssertions>(), log);
  auto source = capture::ScreenCaptureFrameSource::Make(
      stream, power, SchedulerOn(captureQueue),
      shared::StaticFrameRepeat(ipc::CaptureLimits::frameWait), log);
  // The stand-in's devices are of the kind whose input at the login window is
  // measured, so the devices are expected and count as the Accessibility grant.
  std::weak_ptr<HidInjector> weakDevices = hid;
  auto permissions = std::make_shared<capture::CapturePermissions>(
      std::make_unique<capture::SystemScreenRecordingAuthorizer>(),
      std::make_unique<LoginWindowAccessibility>([weakDevices] {
        auto h = weakDevices.lock();
        return h && h->hasDevices();
      }),
      std::make_unique<capture::UnreadableRemoteDesktopConsent>(), nullptr);
  auto gateQueue = Queue("capture-gate");
  frames = capture::CaptureGate::Make(
      source, [permissions] { return permissions->read(); }, health, SchedulerOn(gateQueue), log,
      nullptr);
  queues.push_back(gateQueue);

  auto heartbeat = SchedulerOn(Queue("heartbeat"));
  auto teardown = Queue("video-teardown");
  auto desktopQueue = Queue("desktop");
  auto pointerQueue = Queue("pointer");
  queues.insert(queues.end(), {captureQueue, teardown, desktopQueue, pointerQueue});
  keeper = std::make_shared<PointerKeeper>(std::make_unique<SystemPointerWarper>(system.events),
                                           SchedulerOn(pointerQueue),
                                           ipc::CaptureLimits::desktopPoll, log);
  auto retries = std::make_shared<shared::ConnectRetries>();
  releaseRetry = std::make_shared<HidReleaseRetry>(hid, SchedulerOn(Queue("hid-release")));

  shared::HelperLog* logp = &log;
  auto connect = [retries, health, heartbeat, logp](std::shared_ptr<shared::HelperOutbox> outbox) {
    return shared::HelperConnection::open(
        [&](std::shared_ptr<shared::UnixSocket> socket) {
          return shared::HelperSession::Make(std::move(socket), outbox, health, heartbeat, *logp);
        },
        retries.get(), *logp);
  };
  auto frameSource = frames;
  auto hidp = hid;
  auto keeperp = keeper;
  auto events = system.events;
  auto sessions = system.sessions;
  auto center = system.lockNotices;
  auto makeParts = [frameSource, hidp, keeperp, health, teardown, desktopQueue, logp, events,
                    sessions,
                    center](std::shared_ptr<shared::HelperOutbox> outbox, bool onConsole) {
    auto barrier = std::make_shared<SignInBarrier>(outbox, *logp);
    auto videoQueue = Queue("video");
    auto pipeline = capture::VideoPipeline::Make(
        frameSource->client(),
        [logp](const capture::EncoderConfiguration& c) {
          return capture::VideoToolboxEncoder::Make(c, *logp);
        },
        barrier, health, std::make_shared<capture::QueueWork>(videoQueue),
        std::make_shared<capture::QueueWork>(teardown), SchedulerOn(videoQueue), *logp);
    auto input = std::make_shared<HidSessionInput>(hidp, events, *logp);
    LoginWindowSessionParts parts;
    parts.input = input;
    parts.follower = std::make_shared<DesktopFollower>(
        shared::InputDesktop::loginWindow,
        std::make_unique<LoginWindowLockReader>(LoginWindowLockReader::current(sessions)),
        SchedulerOn(desktopQueue), *center, input, barrier, *logp);
    parts.video =
        LoginWindowVideo::Make(pipeline, barrier, onConsole, *logp, [keeperp](bool running) {
          if (running) {
            keeperp->start();
          } else {
            keeperp->stop();
          }
        });
    return parts;
  };
  auto run = [](std::shared_ptr<shared::HelperSession> session,
                const LoginWindowSessionParts& parts, std::function<void(SessionEnd)> finish) {
    shared::HelperConnection::run(session, parts.video, parts.input, parts.input,
                                  std::move(finish));
  };
  auto connectionQueue = Queue("connection");
  queues.push_back(connectionQueue);
  agent = std::make_shared<LoginWindowAgent>(
      connect, makeParts, run, SchedulerOn(connectionQueue),
      [logp](HelperExitCode code) {
        const int n = static_cast<int>(code);
        logp->information("LoginWindow", fmt::format("Exiting with {}.", n));
        ProcessExit::exit(n);
      },
      log);

  std::weak_ptr<LoginWindowAgent> weakAgent = agent;
  std::weak_ptr<HidInjector> weakHid = hid;
  watcher = std::make_shared<SignInWatcher>(
      sessionReader, SchedulerOn(desktopQueue), ipc::CaptureLimits::desktopPoll,
      [weakAgent, weakHid](LoginWindowState state) {
        if (auto a = weakAgent.lock()) a->sessionChanged(state);
        if (auto h = weakHid.lock()) {
          if (state == LoginWindowState::signedIn) {
            h->stop();
          } else {
            h->consoleChanged(state == LoginWindowState::onConsole);
          }
        }
      });
  auto screenp = screen;
  std::weak_ptr<PointerKeeper> weakKeeper = keeper;
  displays = std::make_shared<DisplayReconfigurationWatch>(
      [weakKeeper] {
        if (auto k = weakKeeper.lock()) k->displaysReconfigured();
      },
      [screenp](std::function<void()> onChange) -> DisplayReconfigurationWatch::Registration {
        return std::shared_ptr<platform::screen::ReconfigurationRegistration>(
            screenp->RegisterReconfigurationCallback(std::move(onChange)));
      },
      UptimeDeadlineScheduler::main()->queue());
}

void LoginWindowProcess::start() {
  std::weak_ptr<LoginWindowAgent> weakAgent = agent;
  std::weak_ptr<HidInjector> weakHid = hid;
  termination = TerminationSignal::Start([weakAgent, weakHid] {
    if (auto a = weakAgent.lock()) a->signIn("SIGTERM");
    if (auto h = weakHid.lock()) h->stop();
  });
  log.information("LoginWindow", "Started as the LoginWindow agent.");
  displays->registerWatch();

  struct Attached {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  };
  auto attached = std::make_shared<Attached>();
  auto hidQueue = Queue("hid");
  auto startQueue = Queue("start");
  queues.push_back(hidQueue);
  queues.push_back(startQueue);
  shared::HelperLog* logp = &log;
  auto hidp = hid;
  auto system = SystemServices::get().hid;
  hidQueue->Post([attached, hidp, system, logp] {
    // The stand-in's devices are of the kind whose input at the login window
    // is measured, so the system counts as the first measured version.
    const int major = *VirtualHidDevices::measuredMajors.begin();
    auto made = VirtualHidDevices::create(*system, major, *logp, [logp] {
      logp->information("LoginWindow", "Exiting with 1.");
      ProcessExit::exit(1);
    });
    hidp->attach(made.keyboard, made.pointer);
    std::lock_guard g(attached->m);
    attached->done = true;
    attached->cv.notify_all();
  });
  startQueue->Post([this, attached] {
    {
      std::unique_lock lock(attached->m);
      if (!attached->cv.wait_for(lock, kDeviceDeadline, [&] { return attached->done; })) {
        log.warning("LoginWindow",
                    fmt::format("The virtual HID devices aren't there after {}: the agent connects "
                                "without them.",
                                IntervalSeconds(kDeviceDeadline)));
      }
    }
    frames->watch();
    releaseRetry->start();
    watcher->start();
    agent->start();
  });
}

LoginWindowProcess* process = nullptr;

}  // namespace

void runLoginWindow() {
  shared::HelperLog& log = shared::HelperLog::standardError();
  try {
    const auto outcome = shared::StandardErrorRotation::rotateIfDue(
        shared::StandardErrorRotation::standardError,
        shared::StandardErrorRotation::loginWindowAgentFiles);
    if (outcome.kind() == shared::StandardErrorRotation::Outcome::Case::rotated) {
      log.information("Log", fmt::format("Log rotated: the lines before this one are in {}.",
                                         outcome.previous()));
    }
  } catch (const shared::RotationFailure& failure) {
    log.warning("Log", fmt::format("Rotating the log failed ({}, errno {}).", failure.call(),
                                   failure.code()));
  }
  process = new LoginWindowProcess();
  process->init();
  process->start();
}

}  // namespace trd::agent::app
