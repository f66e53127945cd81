#include "agent/app/user_session.h"

#include <memory>

#include "agent/app/composition.h"
#include "agent/app/desktop_follower.h"
#include "agent/app/event_injection.h"
#include "agent/app/input_worker.h"
#include "agent/app/process_exit.h"
#include "agent/app/system_services.h"
#include "agent/capture/capture_gate.h"
#include "agent/capture/capture_permissions.h"
#include "agent/capture/display_stream.h"
#include "agent/capture/fresh_grants.h"
#include "agent/capture/grants_requester.h"
#include "agent/capture/screen_capture_frame_source.h"
#include "agent/capture/system_power_assertion.h"
#include "agent/capture/video_pipeline.h"
#include "agent/capture/video_toolbox_encoder.h"
#include "agent/shared/helper_outbox.h"
#include "agent/shared/helper_session.h"
#include "platform/power/power_assertions.h"
#include "platform/screen/x11_screen_capture.h"

namespace trd::agent::app {
namespace {

using shared::UptimeDeadlineScheduler;

std::shared_ptr<UptimeDeadlineScheduler> SchedulerOn(const char* label) {
  return std::make_shared<UptimeDeadlineScheduler>(std::make_shared<base::SerialQueue>(label));
}

// Everything the user-session agent keeps until the process ends.
struct UserSessionAgent {
  std::shared_ptr<shared::HelperSession> session;
  std::shared_ptr<shared::HelperHealthState> health;
  std::shared_ptr<capture::FreshGrants> fresh;
  std::shared_ptr<capture::CapturePermissions> permissions;
  std::shared_ptr<capture::CaptureGate> gate;
  std::shared_ptr<capture::SystemGrantsRequester> requester;
  std::shared_ptr<InputWorker> worker;
  std::unique_ptr<DesktopFollower> follower;
  std::shared_ptr<capture::VideoPipeline> pipeline;
  std::shared_ptr<VideoAfterFirstReport> video;
  std::shared_ptr<UserSessionEnding> ending;
  std::unique_ptr<TerminationSignal> termination;
  std::vector<std::shared_ptr<base::SerialQueue>> queues;
};

UserSessionAgent* agent = nullptr;

}  // namespace

void runUserSession() {
  shared::HelperLog& log = shared::HelperLog::standardError();
  auto outbox = std::make_shared<shared::HelperOutbox>();
  auto health = std::make_shared<shared::HelperHealthState>();

  shared::HelperConnection::Opened opened = shared::HelperConnection::open(
      [&](std::shared_ptr<shared::UnixSocket> socket) {
        return shared::HelperSession::Make(
            std::move(socket), outbox, health,
            SchedulerOn("com.qk.vrx.remote-desktop.helper.heartbeat"), log);
      },
      nullptr, log);
  if (!opened.session)
    Composition::exit(opened.ended.value_or(shared::SessionEnd::disconnected), log);

  agent = new UserSessionAgent();
  agent->session = opened.session;
  agent->health = health;
  Composition::logFaultChanges(*health, log);
  SystemServices& system = SystemServices::get();

  // Fresh grant readings, capture of the main display, and the gate over it.
  agent->fresh = capture::FreshGrants::system(
      log, SchedulerOn("com.qk.vrx.remote-desktop.agent.fresh-grants"));
  auto captureQueue =
      std::make_shared<base::SerialQueue>("com.qk.vrx.remote-desktop.agent.capture");
  auto screen = std::make_shared<platform::screen::X11ScreenCapture>();
  auto stream = std::make_shared<capture::SystemScreenStream>(screen, captureQueue, log);
  auto power = std::make_shared<capture::SystemPowerAssertion>(
      std::make_shared<platform::power::X11PowerAssertions>(), log);
  auto frames = capture::ScreenCaptureFrameSource::Make(
      stream, power, std::make_shared<UptimeDeadlineScheduler>(captureQueue),
      shared::StaticFrameRepeat(ipc::CaptureLimits::frameWait), log);
  agent->queues.push_back(captureQueue);
  agent->permissions = std::make_shared<capture::CapturePermissions>(
      std::make_unique<capture::SystemScreenRecordingAuthorizer>(),
      std::make_unique<capture::SystemAccessibilityAuthorizer>(),
      std::make_unique<capture::UnreadableRemoteDesktopConsent>(), agent->fresh);
  std::weak_ptr<shared::HelperOutbox> weakOutbox = outbox;
  agent->gate = capture::CaptureGate::Make(
      frames, [permissions = agent->permissions] { return permissions->read(); }, health,
      SchedulerOn("com.qk.vrx.remote-desktop.agent.capture-gate"), log,
      [weakOutbox, &log] {
        auto outbox = weakOutbox.lock();
        if (!outbox || !outbox->post(shared::HelperMessage::userStoppedSharing())) {
          log.warning("Capture",
                      "Stop Sharing could not be sent: the connection to the daemon has ended.");
        }
      });
  agent->gate->watch();
  std::weak_ptr<capture::CaptureGate> weakGate = agent->gate;
  agent->fresh->start([weakGate] {
    if (auto gate = weakGate.lock()) gate->grantsChanged();
  });

  // Input: the worker over the Caps Lock follower over the event injector.
  auto injector =
      std::make_unique<CGEventInjector>(system.events, UptimeDeadlineScheduler::main(), log);
  CGSessionConsoleReader console{system.sessions};
  auto capsLock = std::make_unique<GatedCapsLock>(
      std::make_unique<SystemCapsLock>(system.events),
      [console](const std::function<bool()>& body) { return console.isOn() && body(); });
  agent->worker = InputWorker::Make(
      std::make_unique<CapsLockFollowing>(std::move(injector), std::move(capsLock), log), log);

  // Desktop.
  agent->follower = std::make_unique<DesktopFollower>(
      shared::InputDesktop::userSession, std::make_unique<CGSessionStateReader>(system.sessions),
      SchedulerOn("com.qk.vrx.remote-desktop.agent.desktop"), *system.lockNotices, agent->worker,
      outbox, log);
  agent->follower->start();

  // Video.
  auto videoQueue = std::make_shared<base::SerialQueue>("com.qk.vrx.remote-desktop.agent.video");
  auto teardown =
      std::make_shared<base::SerialQueue>("com.qk.vrx.remote-desktop.agent.video-teardown");
  agent->queues.push_back(videoQueue);
  agent->queues.push_back(teardown);
  agent->pipeline = capture::VideoPipeline::Make(
      agent->gate,
      [&log](const capture::EncoderConfiguration& c) {
        return capture::VideoToolboxEncoder::Make(c, log);
      },
      outbox, health, std::make_shared<capture::QueueWork>(videoQueue),
      std::make_shared<capture::QueueWork>(teardown),
      std::make_shared<UptimeDeadlineScheduler>(videoQueue), log);
  DesktopFollower* follower = agent->follower.get();
  agent->video = VideoAfterFirstReport::Make(
      agent->pipeline,
      [follower](std::function<void(bool)> cb) { follower->whenFirstReported(std::move(cb)); },
      log);

  // The orderly end, and SIGTERM.
  std::weak_ptr<shared::HelperSession> weakSession = agent->session;
  agent->ending = std::make_shared<UserSessionEnding>(
      agent->worker, agent->video, [follower] { follower->stop(); },
      [weakSession] {
        if (auto s = weakSession.lock()) s->close();
      },
      SchedulerOn("com.qk.vrx.remote-desktop.agent.ending"), log,
      [](int32_t code) { ProcessExit::exit(code); },
      [] { ProcessExit::terminate(UserSessionEnding::terminationFlush); });
  std::weak_ptr<UserSessionEnding> weakEnding = agent->ending;
  agent->termination = TerminationSignal::Start([weakEnding] {
    if (auto e = weakEnding.lock()) e->terminated();
  });

  // Grant requests, then route the daemon's messages.
  std::weak_ptr<capture::FreshGrants> weakFresh = agent->fresh;
  agent->requester = capture::SystemGrantsRequester::system(
      log,
      [weakFresh] {
        auto fresh = weakFresh.lock();
        return fresh && fresh->reading().remoteDesktopAtStart.has_value();
      },
      [weakFresh] {
        if (auto fresh = weakFresh.lock()) fresh->hurry();
      },
      screen);
  auto router =
      std::make_shared<shared::SessionRouter>(agent->video, agent->worker, agent->requester);
  agent->session->start([router](const shared::DaemonMessage& m) { router->route(m); },
                        [weakEnding](shared::SessionEnd end) {
                          if (auto e = weakEnding.lock()) e->sessionEnded(end);
                        });
}

}  // namespace trd::agent::app
