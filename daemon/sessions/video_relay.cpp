#include "daemon/sessions/video_relay.h"

#include "daemon/host/interop/failure.h"
#include "daemon/sessions/in_session_protocol.h"

namespace trd::daemon::sessions {

namespace {

using host::interop::ArgumentException;
using host::interop::InvalidOperationException;

int64_t WholeMilliseconds(std::chrono::nanoseconds elapsed) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
}

std::optional<EncoderKind> EncoderOf(pb::VideoEncoder encoder) {
  switch (encoder) {
    case pb::VIDEO_ENCODER_HARDWARE:
      return EncoderKind::Hardware;
    case pb::VIDEO_ENCODER_SOFTWARE:
      return EncoderKind::Software;
    default:
      return std::nullopt;
  }
}

}  // namespace

void VideoRelayLog::FrameFromHelper(std::chrono::nanoseconds elapsed, bool keyframe, size_t bytes) {
  log_.Log<"LogFrameFromHelper">(WholeMilliseconds(elapsed), keyframe, bytes);
}

void VideoRelayLog::FirstFrame(std::chrono::nanoseconds elapsed, bool keyframe, size_t bytes) {
  log_.Log<"LogFirstFrame">(WholeMilliseconds(elapsed), keyframe, bytes);
}

void VideoRelayLog::Stats(const VideoStatsSample& sample) {
  log_.Log<"LogStats">(VideoStatsSample::Format(sample));
}

// One attached viewer. Its flags are guarded by the relay's state lock, its switch state by the
// switch lock, and its controller by its own bitrate lock.
struct VideoRelay::Viewer {
  Viewer(VideoStats::Clock clock) : stats(std::move(clock)) {}

  VideoStats stats;
  std::shared_ptr<remote::AccountHandoff> handoff;
  std::shared_ptr<IVideoSender> sender;
  std::shared_ptr<IDesktopSwitchNotices> notices;
  std::shared_ptr<IControlSender> control;
  std::shared_ptr<BitrateController> bitrate;
  std::mutex bitrate_mutex;
  SwitchState switch_state = SwitchState::None;
  bool awaiting_keyframe = true;
  bool keyframe_requested = false;
  bool helper_frame_logged = false;
  std::optional<std::chrono::steady_clock::time_point> start_timing;
};

VideoRelay::VideoRelay(std::shared_ptr<supervision::HelperLink> link,
                       std::shared_ptr<IVideoRelayLog> log, TimeSource time)
    : link_(std::move(link)), log_(std::move(log)), time_(std::move(time)) {
  if (link_ == nullptr) throw ArgumentException("link");
  if (!time_) time_ = &std::chrono::steady_clock::now;
}

std::shared_ptr<VideoRelay::Viewer> VideoRelay::Current() const {
  std::lock_guard lock(mutex_);
  return viewer_;
}

bool VideoRelay::IsAttached() const { return Current() != nullptr; }

VideoTarget VideoRelay::TargetOf(Viewer& viewer) {
  std::lock_guard lock(viewer.bitrate_mutex);
  return viewer.bitrate->Target();
}

bool VideoRelay::QueueStart(VideoTarget target) {
  pb::ServiceToHelper start;
  start.mutable_start_video()->mutable_settings()->set_target_bitrate_bps(target.BitrateBps);
  start.mutable_start_video()->mutable_settings()->set_max_frame_rate(target.FrameRate);
  return link_->TrySend(start);
}

bool VideoRelay::Attach(std::shared_ptr<remote::AccountHandoff> handoff,
                        std::shared_ptr<IVideoSender> sender,
                        std::shared_ptr<BitrateController> bitrate,
                        std::shared_ptr<IDesktopSwitchNotices> notices,
                        std::shared_ptr<IControlSender> control) {
  if (handoff == nullptr) throw ArgumentException("handoff");
  if (sender == nullptr) throw ArgumentException("sender");
  if (bitrate == nullptr) throw ArgumentException("bitrate");
  auto viewer = std::make_shared<Viewer>(time_);
  viewer->handoff = std::move(handoff);
  viewer->sender = std::move(sender);
  viewer->bitrate = std::move(bitrate);
  viewer->notices = std::move(notices);
  viewer->control = std::move(control);
  {
    std::lock_guard lock(mutex_);
    if (viewer_ != nullptr) throw InvalidOperationException("A viewer is already attached.");
    viewer->start_timing = time_();
    viewer_ = viewer;
  }
  // The target is read under the bitrate lock: the session's loops may be retargeting already.
  return QueueStart(TargetOf(*viewer));
}

void VideoRelay::Detach() {
  std::shared_ptr<Viewer> viewer;
  {
    std::lock_guard lock(mutex_);
    viewer.swap(viewer_);
  }
  if (viewer == nullptr) return;
  pb::ServiceToHelper stop;
  stop.mutable_stop_video();
  link_->TrySend(stop);
  if (log_ != nullptr) {
    if (auto rest = viewer->stats.TakeRest(TargetOf(*viewer))) log_->Stats(*rest);
  }
}

void VideoRelay::QueueKeyframeRequest() {
  pb::ServiceToHelper request;
  request.mutable_keyframe_request();
  link_->TrySend(request);
}

void VideoRelay::OnKeyframeRequested() {
  const auto viewer = Current();
  if (viewer == nullptr) return;
  viewer->stats.OnKeyframeRequested();
  QueueKeyframeRequest();
  LogStatsIfDue(viewer);
}

template <class Operation>
std::optional<VideoTarget> VideoRelay::Retarget(const std::shared_ptr<Viewer>& viewer,
                                                Operation&& operation) {
  std::lock_guard lock(viewer->bitrate_mutex);
  std::optional<VideoTarget> target = operation(*viewer->bitrate);
  if (target) {
    // Queued before the lock is released, so the agent gets settings in the order made.
    pb::ServiceToHelper settings;
    settings.mutable_encoder_settings()->set_target_bitrate_bps(target->BitrateBps);
    settings.mutable_encoder_settings()->set_max_frame_rate(target->FrameRate);
    link_->TrySend(settings);
  }
  return target;
}

std::optional<VideoTarget> VideoRelay::OnReport(double loss,
                                                std::optional<std::chrono::nanoseconds> round_trip,
                                                Instant now) {
  const auto viewer = Current();
  if (viewer == nullptr) return std::nullopt;
  viewer->stats.OnReport(loss, round_trip);
  auto target =
      Retarget(viewer, [&](BitrateController& c) { return c.OnReport(loss, round_trip, now); });
  LogStatsIfDue(viewer);
  return target;
}

std::optional<VideoTarget> VideoRelay::OnRemb(uint32_t estimate, Instant now) {
  const auto viewer = Current();
  if (viewer == nullptr) return std::nullopt;
  viewer->stats.OnRemb(estimate);
  auto target = Retarget(viewer, [&](BitrateController& c) { return c.OnRemb(estimate, now); });
  LogStatsIfDue(viewer);
  return target;
}

std::optional<VideoTarget> VideoRelay::OnQuality(uint32_t max_bitrate, uint32_t max_frame_rate,
                                                 Instant now) {
  const auto viewer = Current();
  if (viewer == nullptr) return std::nullopt;
  return Retarget(viewer, [&](BitrateController& c) {
    return c.SetCeilings(max_bitrate, max_frame_rate, now);
  });
}

void VideoRelay::LogStatsIfDue(const std::shared_ptr<Viewer>& viewer) {
  if (log_ == nullptr || !viewer->stats.IsDue()) return;
  if (auto sample = viewer->stats.TakeIfDue(TargetOf(*viewer))) log_->Stats(*sample);
}

boost::asio::awaitable<void> VideoRelay::OnHelperMessageAsync(
    const pb::HelperToService& message, const supervision::ConsoleView& view) {
  OnHelperMessage(message, view);
  co_return;
}

void VideoRelay::OnHelperMessage(const pb::HelperToService& message,
                                 const supervision::ConsoleView& view) {
  switch (message.message_case()) {
    case pb::HelperToService::kDesktopChanged: {
      if (const auto viewer = Current()) Admitted(viewer, view);
      break;
    }
    case pb::HelperToService::kVideoFormat: {
      const auto viewer = Current();
      if (viewer == nullptr) break;
      const std::optional<EncoderKind> kind = EncoderOf(message.video_format().encoder());
      viewer->stats.OnEncoder(kind);
      std::lock_guard lock(viewer->bitrate_mutex);
      viewer->bitrate->OnEncoder(kind);
      break;
    }
    case pb::HelperToService::kVideoFrame: {
      const auto viewer = Current();
      if (viewer == nullptr) break;
      viewer->stats.OnFrameFromHelper();
      Forward(message.video_frame(), view);
      LogStatsIfDue(viewer);
      break;
    }
    default:
      break;
  }
}

bool VideoRelay::Admitted(const std::shared_ptr<Viewer>& viewer,
                          const supervision::ConsoleView& view) {
  if (viewer->handoff->Check(view) != remote::AccountHandoffVerdict::NotSettled) return true;
  std::lock_guard lock(mutex_);
  viewer->awaiting_keyframe = true;
  viewer->keyframe_requested = false;
  return false;
}

void VideoRelay::Forward(const pb::VideoFrame& frame, const supervision::ConsoleView& view) {
  const auto viewer = Current();
  if (viewer == nullptr) return;
  if (!Admitted(viewer, view)) {
    viewer->stats.OnHeldBack();
    return;
  }
  const std::string& unit = frame.access_unit();
  const bool keyframe = frame.keyframe();

  std::optional<std::chrono::steady_clock::time_point> first_from_helper;
  bool request_due = false;
  {
    std::lock_guard lock(mutex_);
    if (viewer->start_timing && !viewer->helper_frame_logged) {
      viewer->helper_frame_logged = true;
      first_from_helper = viewer->start_timing;
    }
    if (viewer->awaiting_keyframe && !keyframe) {
      request_due = !viewer->keyframe_requested;
      viewer->keyframe_requested = true;
    } else {
      viewer->awaiting_keyframe = false;
      viewer->keyframe_requested = false;
    }
  }
  if (first_from_helper && log_ != nullptr) {
    log_->FrameFromHelper(time_() - *first_from_helper, keyframe, unit.size());
  }
  if (request_due) {
    viewer->stats.OnAwaitingKeyframe();
    QueueKeyframeRequest();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (viewer->awaiting_keyframe) {
      // A change of agent or an unsettled console came in between.
      viewer->stats.OnAwaitingKeyframe();
      return;
    }
  }
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(unit.data()), unit.size());
  if (viewer->sender->TrySendFrame(bytes)) {
    viewer->stats.OnSent(static_cast<int64_t>(unit.size()), keyframe);
    EndSwitch(viewer);
    std::optional<std::chrono::steady_clock::time_point> started;
    {
      std::lock_guard lock(mutex_);
      started.swap(viewer->start_timing);
    }
    if (started && log_ != nullptr) log_->FirstFrame(time_() - *started, keyframe, unit.size());
  } else {
    viewer->stats.OnSendFailed();
    std::lock_guard lock(mutex_);
    viewer->awaiting_keyframe = true;
    viewer->keyframe_requested = false;
  }
}

void VideoRelay::EndSwitch(const std::shared_ptr<Viewer>& viewer) {
  std::lock_guard lock(switch_mutex_);
  if (viewer->switch_state != SwitchState::Switched) return;
  viewer->switch_state = SwitchState::None;
  if (viewer->control != nullptr) viewer->control->SendControl(AgentMessages::DesktopSwitched());
}

void VideoRelay::OnHelperChanged() {
  {
    std::lock_guard lock(switch_mutex_);
    const auto viewer = Current();
    if (viewer != nullptr && viewer->switch_state == SwitchState::Moving) {
      viewer->switch_state = SwitchState::Switched;
    }
  }
  std::optional<VideoTarget> target;
  {
    std::lock_guard lock(mutex_);
    if (viewer_ != nullptr) {
      viewer_->awaiting_keyframe = true;
      viewer_->keyframe_requested = false;
      viewer_->helper_frame_logged = false;
      viewer_->start_timing = time_();
      target = TargetOf(*viewer_);
    }
  }
  // A new agent starts encoding at the viewer's current settings.
  if (target) QueueStart(*target);
}

void VideoRelay::OnConsoleMoving(ConsoleOwnerKind kind) {
  std::lock_guard lock(switch_mutex_);
  const auto viewer = Current();
  if (viewer == nullptr) return;
  viewer->switch_state = SwitchState::Moving;
  if (viewer->notices != nullptr) viewer->notices->Switching(kind);
}

}  // namespace trd::daemon::sessions
