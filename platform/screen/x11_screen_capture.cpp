#include "platform/screen/x11_screen_capture.h"

#include <poll.h>
#include <time.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <thread>

#include "platform/events/event_descriptors.h"
#include "platform/screen/grab_pacing.h"
#include "platform/screen/nv12_converter.h"
#include "platform/screen/x11_connection.h"
#include "platform/screen/x11_screen_mirror.h"

namespace trd::platform::screen {

namespace {

using x11::Connection;
using x11::Monitor;
using x11::Reply;
using x11::ScreenMirror;

int64_t MonotonicNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Watches RandR notices on a connection of its own. A notice, or a change of
// the monitor list seen by the periodic look (the server sends no notice for
// every monitor change), is one completed reconfiguration.
class X11Reconfiguration : public ReconfigurationRegistration {
 public:
  static std::unique_ptr<X11Reconfiguration> Start(const std::string& display_name,
                                                   std::function<void()> on_change) {
    SystemError error;
    auto connection = Connection::Open(display_name, &error);
    if (!connection || !connection->has_randr()) return nullptr;
    std::optional<events::WakeEvent> wake = events::WakeEvent::Open();
    if (!wake) return nullptr;
    xcb_randr_select_input(connection->get(), connection->root(),
                           XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                               XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
    xcb_flush(connection->get());
    auto watch = std::make_shared<Watch>();
    watch->connection = std::move(connection);
    watch->wake = std::move(wake);
    watch->on_change = std::move(on_change);
    watch->last = watch->connection->Monitors();
    return std::unique_ptr<X11Reconfiguration>(new X11Reconfiguration(std::move(watch)));
  }

  ~X11Reconfiguration() override {
    watch_->wake->Signal();
    // Dropped from its own callback: the thread ends by itself and keeps
    // what it uses alive until then.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

 private:
  struct Watch {
    std::unique_ptr<Connection> connection;
    std::optional<events::WakeEvent> wake;
    std::function<void()> on_change;
    std::vector<Monitor> last;
  };

  explicit X11Reconfiguration(std::shared_ptr<Watch> watch) : watch_(std::move(watch)) {
    thread_ = std::thread([watch = watch_] { Run(*watch); });
  }

  static void Run(Watch& w) {
    const uint8_t randr_base =
        xcb_get_extension_data(w.connection->get(), &xcb_randr_id)->first_event;
    pollfd fds[2] = {{xcb_get_file_descriptor(w.connection->get()), POLLIN, 0},
                     {w.wake->Get(), POLLIN, 0}};
    while (!w.connection->broken()) {
      bool noticed = false;
      while (xcb_generic_event_t* event = xcb_poll_for_event(w.connection->get())) {
        uint8_t type = event->response_type & 0x7f;
        if (type == randr_base + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
            type == randr_base + XCB_RANDR_NOTIFY)
          noticed = true;
        std::free(event);
      }
      std::vector<Monitor> monitors = w.connection->Monitors();
      if (monitors != w.last) noticed = true;
      w.last = std::move(monitors);
      fds[0].revents = fds[1].revents = 0;
      if (poll(fds, 2, noticed ? 0 : 250) < 0 && errno != EINTR) return;
      if (fds[1].revents) return;
      if (noticed) w.on_change();
    }
  }

  std::shared_ptr<Watch> watch_;
  std::thread thread_;
};

// Tells the moment the screen changes, on a connection of its own: the
// stream's pacing follows the screen's changes with it. One notice per
// change once it is read (the damage is emptied at each notice). Where the
// server has XInput 2.1, it tells too when the pointer moves or the cursor
// changes, which damage nothing: then a still screen needs no look at the
// pointer until one of them comes. A lost connection is told as such: the
// stream can no longer rest, and its next grab finds the server gone if it is.
class X11ChangeWatch {
 public:
  static std::unique_ptr<X11ChangeWatch> Start(const std::string& display_name,
                                               std::function<void()> on_change,
                                               std::function<void()> on_pointer,
                                               std::function<void()> on_lost) {
    SystemError error;
    auto connection = Connection::Open(display_name, &error);
    if (!connection || !connection->has_damage()) return nullptr;
    std::optional<events::WakeEvent> wake = events::WakeEvent::Open();
    if (!wake) return nullptr;
    auto watch = std::make_shared<Watch>();
    xcb_connection_t* c = connection->get();
    watch->damage = xcb_generate_id(c);
    xcb_damage_create(c, watch->damage, connection->root(), XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
    watch->damage_event =
        xcb_get_extension_data(c, &xcb_damage_id)->first_event + XCB_DAMAGE_NOTIFY;
    watch->follows_pointer = FollowPointer(*connection, &watch->input_opcode);
    if (watch->follows_pointer) {
      xcb_xfixes_select_cursor_input(c, connection->root(),
                                     XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
      watch->cursor_event =
          xcb_get_extension_data(c, &xcb_xfixes_id)->first_event + XCB_XFIXES_CURSOR_NOTIFY;
    }
    xcb_flush(c);
    watch->connection = std::move(connection);
    watch->wake = std::move(wake);
    watch->on_change = std::move(on_change);
    watch->on_pointer = std::move(on_pointer);
    watch->on_lost = std::move(on_lost);
    return std::unique_ptr<X11ChangeWatch>(new X11ChangeWatch(std::move(watch)));
  }

  ~X11ChangeWatch() {
    watch_->wake->Signal();
    thread_.join();
  }

  // Moves of the pointer and new cursors are told.
  bool follows_pointer() const { return watch_->follows_pointer; }

 private:
  struct Watch {
    std::unique_ptr<Connection> connection;
    std::optional<events::WakeEvent> wake;
    std::function<void()> on_change;
    std::function<void()> on_pointer;
    std::function<void()> on_lost;
    uint32_t damage = 0;
    uint8_t damage_event = 0;
    bool follows_pointer = false;
    uint8_t input_opcode = 0;
    uint8_t cursor_event = 0;
  };

  // Asks for the pointer's moves on the root window: raw moves, which every
  // device's motion makes wherever the pointer is, and the master pointer's
  // moves that reach the root window, which is how a warp shows (a warp makes
  // no raw move). A warp over a window that takes its pointer moves shows in
  // neither; the stream's occasional look covers it.
  static bool FollowPointer(Connection& connection, uint8_t* opcode) {
    xcb_connection_t* c = connection.get();
    if (!connection.has_xfixes()) return false;
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_input_id);
    if (!ext || !ext->present) return false;
    Reply<xcb_input_xi_query_version_reply_t> version(
        xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 1), nullptr));
    if (!version || version->major_version < 2 ||
        (version->major_version == 2 && version->minor_version < 1))
      return false;
    struct {
      xcb_input_event_mask_t head;
      uint32_t bits;
    } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
           XCB_INPUT_XI_EVENT_MASK_RAW_MOTION | XCB_INPUT_XI_EVENT_MASK_MOTION};
    xcb_generic_error_t* failed = xcb_request_check(
        c, xcb_input_xi_select_events_checked(c, connection.root(), 1, &mask.head));
    if (failed) {
      std::free(failed);
      return false;
    }
    *opcode = ext->major_opcode;
    return true;
  }

  explicit X11ChangeWatch(std::shared_ptr<Watch> watch) : watch_(std::move(watch)) {
    thread_ = std::thread([watch = watch_] { Run(*watch); });
  }

  static void Run(Watch& w) {
    xcb_connection_t* c = w.connection->get();
    pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {w.wake->Get(), POLLIN, 0}};
    while (true) {
      bool changed = false, pointer = false;
      while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
        const uint8_t type = event->response_type & 0x7f;
        if (type == w.damage_event) {
          changed = true;
        } else if (w.cursor_event != 0 && type == w.cursor_event) {
          pointer = true;
        } else if (type == XCB_GE_GENERIC && w.follows_pointer &&
                   reinterpret_cast<const xcb_ge_generic_event_t*>(event)->extension ==
                       w.input_opcode) {
          pointer = true;
        }
        std::free(event);
      }
      if (w.connection->broken()) {
        w.on_lost();
        return;
      }
      if (changed) {
        xcb_damage_subtract(c, w.damage, XCB_NONE, XCB_NONE);
        xcb_flush(c);
        w.on_change();
      }
      if (pointer) w.on_pointer();
      fds[0].revents = fds[1].revents = 0;
      if (poll(fds, 2, -1) < 0 && errno != EINTR) {
        w.on_lost();
        return;
      }
      if (fds[1].revents) return;
    }
  }

  std::shared_ptr<Watch> watch_;
  std::thread thread_;
};

bool ValidConfiguration(const StreamConfiguration& c) {
  return c.width > 0 && c.height > 0 && c.width <= 16384 && c.height <= 16384 &&
         c.queue_depth > 0 && c.pixel_format == kPixelFormatNv12VideoRange &&
         c.minimum_frame_interval.valid && c.minimum_frame_interval.value > 0 &&
         c.minimum_frame_interval.timescale > 0;
}

std::chrono::nanoseconds IntervalOf(const StreamConfiguration& c) {
  return std::chrono::nanoseconds(c.minimum_frame_interval.value * 1'000'000'000 /
                                  c.minimum_frame_interval.timescale);
}

class X11Stream : public CaptureStream {
 public:
  X11Stream(std::string display_name, uint32_t display_id, StreamConfiguration configuration,
            StopHandler on_stop, std::shared_ptr<PacingClock> clock)
      : core_(std::make_shared<Core>()) {
    core_->clock = std::move(clock);
    core_->display_name = std::move(display_name);
    core_->display_id = display_id;
    core_->configuration = configuration;
    core_->on_stop = std::move(on_stop);
    core_->self = core_;
  }

  ~X11Stream() override { Halt(); }

  std::optional<SystemError> AddStreamOutput(SampleHandler handler, SampleQueue queue) override {
    std::lock_guard lock(core_->mutex);
    core_->handler = std::move(handler);
    core_->queue = std::move(queue);
    return std::nullopt;
  }

  std::optional<SystemError> RemoveStreamOutput() override {
    std::lock_guard lock(core_->mutex);
    core_->handler = nullptr;
    return std::nullopt;
  }

  void StartCapture(Completion done) override {
    std::optional<SystemError> error;
    {
      std::lock_guard lock(core_->mutex);
      if (core_->started) {
        error = StreamError(kAlreadyRunning);
      } else if (!ValidConfiguration(core_->configuration)) {
        error = StreamError(kInvalidConfiguration);
      }
    }
    if (!error) {
      SystemError open_error;
      auto connection = Connection::Open(core_->display_name, &open_error);
      if (!connection) {
        error = open_error;
      } else if (!connection->visual_supported()) {
        error = StreamError(kUnsupportedVisual);
      } else if (!connection->Find(core_->display_id)) {
        error = StreamError(kNoSuchDisplay);
      } else {
        core_->connection = std::move(connection);
        core_->mirror = std::make_unique<ScreenMirror>(*core_->connection);
        // The watches hold the core only weakly: the core owns them.
        std::weak_ptr<Core> weak = core_;
        // Monitors change without a notice on the stream's connection; the
        // watch tells, and the next grab reads where its monitor is now.
        std::shared_ptr<std::atomic<bool>> stale = core_->monitor_stale;
        core_->monitor_watch = X11Reconfiguration::Start(core_->display_name, [stale, weak] {
          *stale = true;
          if (auto core = weak.lock()) Stirred(core.get());
        });
        const auto stirred = [weak] {
          if (auto core = weak.lock()) Stirred(core.get());
        };
        auto changes = X11ChangeWatch::Start(core_->display_name, stirred, stirred, [weak] {
          if (auto core = weak.lock()) WatchLost(core.get());
        });
        std::lock_guard lock(core_->mutex);
        core_->pacing.emplace(IntervalOf(core_->configuration),
                              changes && changes->follows_pointer(), core_->clock->Now());
        core_->change_watch = std::move(changes);
        core_->started = true;
        core_->running = true;
        core_->pacer = std::thread([core = core_.get()] { Pace(core); });
      }
    }
    if (done) done(error);
  }

  void StopCapture(Completion done) override {
    bool was_started;
    {
      std::lock_guard lock(core_->mutex);
      was_started = core_->started;
    }
    Halt();
    if (done) done(was_started ? std::nullopt : std::optional(StreamError(kNotRunning)));
  }

  void UpdateConfiguration(const StreamConfiguration& configuration, Completion done) override {
    std::optional<SystemError> error;
    if (!ValidConfiguration(configuration)) {
      error = StreamError(kInvalidConfiguration);
    } else {
      std::lock_guard lock(core_->mutex);
      core_->configuration = configuration;
      ++core_->configuration_generation;
      if (core_->pacing) core_->pacing->SetInterval(IntervalOf(configuration), core_->clock->Now());
    }
    Stirred(core_.get());
    if (done) done(error);
  }

  void UpdateContentFilter(uint32_t display_id, Completion done) override {
    {
      std::lock_guard lock(core_->mutex);
      core_->display_id = display_id;
      ++core_->configuration_generation;
    }
    Stirred(core_.get());
    if (done) done(std::nullopt);
  }

 private:
  struct Core {
    std::shared_ptr<PacingClock> clock;
    std::mutex mutex;
    std::condition_variable wake;
    std::string display_name;
    uint32_t display_id = 0;
    StreamConfiguration configuration;
    uint64_t configuration_generation = 0;
    SampleHandler handler;
    SampleQueue queue;
    StopHandler on_stop;
    bool started = false;
    bool running = false;
    bool halted = false;
    std::thread pacer;
    // When to grab: set at the start, under the lock.
    std::optional<GrabPacing> pacing;
    std::unique_ptr<X11ChangeWatch> change_watch;
    // Used only by the grab work, one grab at a time.
    std::unique_ptr<Connection> connection;
    std::unique_ptr<ScreenMirror> mirror;
    std::optional<Monitor> monitor;
    uint32_t monitor_of = 0;  // the display id `monitor` was read for
    // The configuration the last picture was made with.
    uint64_t picture_generation = ~0ull;
    // A change that no picture has shown yet: every buffer was held.
    bool unsent_change = false;
    std::shared_ptr<std::atomic<bool>> monitor_stale = std::make_shared<std::atomic<bool>>(true);
    std::unique_ptr<ReconfigurationRegistration> monitor_watch;
    std::weak_ptr<Core> self;
  };

  void Halt() {
    std::thread pacer;
    std::unique_ptr<ReconfigurationRegistration> watch;
    std::unique_ptr<X11ChangeWatch> changes;
    {
      std::lock_guard lock(core_->mutex);
      core_->halted = true;
      core_->running = false;
      core_->handler = nullptr;
      pacer = std::move(core_->pacer);
      watch = std::move(core_->monitor_watch);
      changes = std::move(core_->change_watch);
    }
    core_->wake.notify_all();
    if (pacer.joinable()) pacer.join();
    watch.reset();
    changes.reset();
  }

  // Hands a grab to the sample queue whenever the pacing has one due, one grab at a time: the
  // pacing decides, this only waits for its time and posts the work.
  static void Pace(Core* core) {
    using Clock = std::chrono::steady_clock;
    std::unique_lock lock(core->mutex);
    while (core->running) {
      const Clock::time_point due = core->pacing->due();
      core->clock->WaitUntil(lock, core->wake, due,
                             [&] { return !core->running || core->pacing->due() != due; });
      if (!core->running) break;
      const auto now = core->clock->Now();
      if (now < core->pacing->due()) continue;
      const uint64_t stirs = core->pacing->Began(now);
      std::shared_ptr<Core> owner = core->self.lock();
      SampleQueue queue = core->queue;
      if (!owner || !queue) {
        // No one to grab for yet: the look is over at once.
        core->pacing->Ended(now, now, stirs, false, false);
        continue;
      }
      lock.unlock();
      queue([owner, now, stirs] { GrabOnce(owner, now, stirs); });
      lock.lock();
    }
  }

  // Something that the next grab may show: a change of the screen's pixels, of the pointer, the
  // cursor, the configuration or the monitors.
  static void Stirred(Core* core) {
    {
      std::lock_guard lock(core->mutex);
      if (!core->pacing) return;
      core->pacing->Stirred(core->clock->Now());
    }
    core->wake.notify_all();
  }

  // The change watch is gone: nothing tells of changes any more.
  static void WatchLost(Core* core) {
    {
      std::lock_guard lock(core->mutex);
      if (!core->pacing) return;
      core->pacing->WatchLost(core->clock->Now());
    }
    core->wake.notify_all();
  }

  // The end of a grab that began at `began`, before its sample is handed over: whoever gets the
  // sample finds the stream's pacing already past it.
  static void Grabbed(Core* core, std::chrono::steady_clock::time_point began, uint64_t stirs,
                      bool picture, bool settled, double changed) {
    {
      std::lock_guard lock(core->mutex);
      core->pacing->Ended(core->clock->Now(), began, stirs, picture, settled, changed);
    }
    core->wake.notify_all();
  }

  static void GrabOnce(const std::shared_ptr<Core>& core,
                       std::chrono::steady_clock::time_point began, uint64_t stirs) {
    uint32_t display_id;
    StreamConfiguration configuration;
    uint64_t generation;
    bool picture = false, settled = false, warm = false;
    double changed_share = 0;
    struct End {
      Core* core;
      std::chrono::steady_clock::time_point began;
      uint64_t stirs;
      const bool& picture;
      const bool& settled;
      const double& changed;
      bool told = false;
      void Tell() {
        if (!told) Grabbed(core, began, stirs, picture, settled, changed);
        told = true;
      }
      ~End() { Tell(); }
    } end{core.get(), began, stirs, picture, settled, changed_share};
    {
      std::lock_guard lock(core->mutex);
      if (!core->running || !core->handler) return;
      display_id = core->display_id;
      configuration = core->configuration;
      generation = core->configuration_generation;
      warm = core->pacing->Warm(core->clock->Now());
    }
    Sample sample;
    std::optional<SystemError> failure;
    // Where the monitor is, read again only when something may have moved it.
    if (core->monitor_stale->exchange(false) || core->monitor_of != display_id) {
      core->monitor = core->connection->Find(display_id);
      core->monitor_of = display_id;
    }
    if (core->connection->broken()) {
      failure = StreamError(kConnectionLost);
    } else if (!core->monitor) {
      sample.status = FrameStatus::kBlank;
    } else {
      bool changed = false;
      // One round trip first: every notice of a change the server made before the grab began,
      // which the change watch may have told of already, is in before the grab reads them.
      core->mirror->Settled(configuration.shows_cursor);
      failure = core->mirror->Update(*core->monitor, configuration.shows_cursor, &changed);
      if (!failure) {
        if (!changed && !core->unsent_change && !warm && core->picture_generation == generation) {
          sample.status = FrameStatus::kIdle;
          settled = core->mirror->Settled(configuration.shows_cursor);
        } else {
          std::shared_ptr<PixelBuffer> buffer = core->mirror->Picture(
              configuration.width, configuration.height, configuration.queue_depth);
          if (!buffer) {  // every picture is still held: this frame is skipped
            core->unsent_change = true;
            return;
          }
          core->unsent_change = false;
          core->picture_generation = generation;
          sample.status = FrameStatus::kComplete;
          sample.image = std::move(buffer);
          picture = true;
          changed_share = core->mirror->changed_share();
          sample.presentation_time = {MonotonicNanos(), 1'000'000'000, true};
        }
      }
    }
    end.Tell();
    if (failure) {
      StopHandler on_stop;
      {
        std::lock_guard lock(core->mutex);
        if (!core->running) return;
        core->running = false;
        on_stop = core->on_stop;
      }
      core->wake.notify_all();
      if (on_stop) on_stop(*failure);
      return;
    }
    SampleHandler handler;
    {
      std::lock_guard lock(core->mutex);
      if (!core->running) return;
      handler = core->handler;
    }
    if (handler) handler(sample);
  }

  std::shared_ptr<Core> core_;
};

class SystemPacingClock : public PacingClock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, TimePoint due,
                 const std::function<bool()>& done) override {
    wake.wait_until(lock, due, done);
  }
};

}  // namespace

std::shared_ptr<PacingClock> PacingClock::System() {
  static const std::shared_ptr<PacingClock> clock = std::make_shared<SystemPacingClock>();
  return clock;
}

X11ScreenCapture::X11ScreenCapture(std::string display_name, std::shared_ptr<PacingClock> clock)
    : display_name_(std::move(display_name)),
      clock_(clock ? std::move(clock) : PacingClock::System()) {}
X11ScreenCapture::~X11ScreenCapture() = default;

x11::Connection* X11ScreenCapture::Control() {
  if (!control_ || control_->broken()) {
    SystemError error;
    control_ = Connection::Open(display_name_, &error);
  }
  return control_.get();
}

void X11ScreenCapture::GetShareableContent(
    std::function<void(std::optional<ShareableContent>, std::optional<SystemError>)> done) {
  std::optional<ShareableContent> content;
  {
    std::lock_guard lock(mutex_);
    if (Connection* c = Control()) {
      content.emplace();
      for (const Monitor& m : c->Monitors())
        content->displays.push_back(
            {m.id, static_cast<double>(m.width), static_cast<double>(m.height), 1.0f});
    }
  }
  if (content) {
    done(std::move(content), std::nullopt);
  } else {
    done(std::nullopt, StreamError(kConnectionFailed));
  }
}

uint32_t X11ScreenCapture::MainDisplayId() {
  std::lock_guard lock(mutex_);
  Connection* c = Control();
  return c ? Connection::MainOf(c->Monitors()) : 0;
}

std::shared_ptr<CaptureStream> X11ScreenCapture::CreateStream(
    uint32_t display_id, const StreamConfiguration& configuration, StopHandler on_stop) {
  return std::make_shared<X11Stream>(display_name_, display_id, configuration, std::move(on_stop),
                                     clock_);
}

void X11ScreenCapture::CaptureImage(
    uint32_t display_id, int width, int height,
    std::function<void(PixelBufferRef, std::optional<SystemError>)> done) {
  if (width <= 0 || height <= 0) return done(nullptr, StreamError(kInvalidConfiguration));
  SystemError error;
  auto connection = Connection::Open(display_name_, &error);
  if (!connection) return done(nullptr, error);
  if (!connection->visual_supported()) return done(nullptr, StreamError(kUnsupportedVisual));
  std::optional<Monitor> monitor = connection->Find(display_id);
  if (!monitor) return done(nullptr, StreamError(kNoSuchDisplay));
  ScreenMirror mirror(*connection);
  bool changed = false;
  if (auto failure = mirror.Update(*monitor, true, &changed)) return done(nullptr, failure);
  auto buffer = std::make_shared<PixelBuffer>(width, height);
  mirror.Render(*buffer);
  done(std::move(buffer), std::nullopt);
}

std::unique_ptr<ReconfigurationRegistration> X11ScreenCapture::RegisterReconfigurationCallback(
    std::function<void()> on_change) {
  return X11Reconfiguration::Start(display_name_, std::move(on_change));
}

struct X11FrameMaker::Impl {
  std::unique_ptr<Connection> connection;
  std::unique_ptr<ScreenMirror> mirror;
  Monitor monitor;
};

std::unique_ptr<X11FrameMaker> X11FrameMaker::Open(const std::string& display_name,
                                                   SystemError* error) {
  auto impl = std::make_unique<Impl>();
  impl->connection = Connection::Open(display_name, error);
  if (!impl->connection) return nullptr;
  if (!impl->connection->visual_supported()) {
    *error = StreamError(kUnsupportedVisual);
    return nullptr;
  }
  std::optional<Monitor> monitor =
      impl->connection->Find(Connection::MainOf(impl->connection->Monitors()));
  if (!monitor) {
    *error = StreamError(kNoSuchDisplay);
    return nullptr;
  }
  impl->monitor = *monitor;
  impl->mirror = std::make_unique<ScreenMirror>(*impl->connection);
  return std::unique_ptr<X11FrameMaker>(new X11FrameMaker(std::move(impl)));
}

X11FrameMaker::X11FrameMaker(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11FrameMaker::~X11FrameMaker() = default;

std::optional<SystemError> X11FrameMaker::Next(int width, int height,
                                               std::shared_ptr<PixelBuffer>* picture) {
  picture->reset();
  bool changed = false;
  if (auto failure = impl_->mirror->Update(impl_->monitor, true, &changed)) return failure;
  if (changed) *picture = impl_->mirror->Picture(width, height, 5);
  return std::nullopt;
}

BgraImage X11FrameMaker::image() const { return impl_->mirror->image(); }

}  // namespace trd::platform::screen
