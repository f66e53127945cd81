#include "platform/screen/x11_screen_capture.h"

#include <poll.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "platform/events/event_descriptors.h"
#include "platform/screen/nv12_converter.h"

namespace trd::platform::screen {

namespace {

struct Monitor {
  uint32_t id = 0;
  int x = 0, y = 0, width = 0, height = 0;
  bool primary = false;
  bool operator==(const Monitor&) const = default;
};

int64_t MonotonicNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

template <typename T>
struct FreeDeleter {
  void operator()(T* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

}  // namespace

// One connection to the X server with what the facility needs of it.
class X11ScreenCapture::Connection {
 public:
  static std::unique_ptr<Connection> Open(const std::string& name, SystemError* error) {
    int screen_number = 0;
    xcb_connection_t* c = xcb_connect(name.empty() ? nullptr : name.c_str(), &screen_number);
    if (!c || xcb_connection_has_error(c)) {
      if (c) xcb_disconnect(c);
      *error = StreamError(kConnectionFailed);
      return nullptr;
    }
    auto connection = std::unique_ptr<Connection>(new Connection(c));
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) {
      *error = StreamError(kConnectionFailed);
      return nullptr;
    }
    connection->root_ = it.data->root;
    connection->screen_width_ = it.data->width_in_pixels;
    connection->screen_height_ = it.data->height_in_pixels;
    connection->root_depth_ = it.data->root_depth;
    connection->Probe();
    return connection;
  }

  ~Connection() { xcb_disconnect(c_); }

  xcb_connection_t* get() const { return c_; }
  xcb_window_t root() const { return root_; }
  bool broken() const { return xcb_connection_has_error(c_) != 0; }
  bool has_shm() const { return shm_; }
  bool has_xfixes() const { return xfixes_; }
  bool has_randr() const { return randr_; }
  bool visual_supported() const { return root_depth_ == 24 || root_depth_ == 32; }

  // The monitors of the screen, in the server's order.
  std::vector<Monitor> Monitors() {
    std::vector<Monitor> monitors;
    if (monitors_supported_) {
      Reply<xcb_randr_get_monitors_reply_t> reply(
          xcb_randr_get_monitors_reply(c_, xcb_randr_get_monitors(c_, root_, 1), nullptr));
      if (reply) {
        for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem;
             xcb_randr_monitor_info_next(&it)) {
          const xcb_randr_monitor_info_t* m = it.data;
          if (m->width == 0 || m->height == 0) continue;
          monitors.push_back({m->name, m->x, m->y, m->width, m->height, m->primary != 0});
        }
        if (!monitors.empty()) return monitors;
      }
    }
    // Without monitors the whole screen is the one display; its size is read
    // anew because the server may have resized it.
    Reply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(c_, xcb_get_geometry(c_, root_), nullptr));
    if (geometry) {
      screen_width_ = geometry->width;
      screen_height_ = geometry->height;
    }
    monitors.push_back({root_, 0, 0, screen_width_, screen_height_, true});
    return monitors;
  }

  static uint32_t MainOf(const std::vector<Monitor>& monitors) {
    for (const Monitor& m : monitors)
      if (m.primary) return m.id;
    return monitors.empty() ? 0 : monitors.front().id;
  }

  std::optional<Monitor> Find(uint32_t id) {
    for (const Monitor& m : Monitors())
      if (m.id == id) return m;
    return std::nullopt;
  }

 private:
  explicit Connection(xcb_connection_t* c) : c_(c) {}

  void Probe() {
    if (const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c_, &xcb_randr_id);
        ext && ext->present) {
      Reply<xcb_randr_query_version_reply_t> v(
          xcb_randr_query_version_reply(c_, xcb_randr_query_version(c_, 1, 5), nullptr));
      randr_ = v != nullptr;
      monitors_supported_ = v && (v->major_version > 1 || v->minor_version >= 5);
    }
    if (const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c_, &xcb_shm_id);
        ext && ext->present) {
      Reply<xcb_shm_query_version_reply_t> v(
          xcb_shm_query_version_reply(c_, xcb_shm_query_version(c_), nullptr));
      // Segments are passed as file descriptors, which needs version 1.2.
      shm_ = v && (v->major_version > 1 || v->minor_version >= 2);
    }
    if (const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c_, &xcb_xfixes_id);
        ext && ext->present) {
      Reply<xcb_xfixes_query_version_reply_t> v(
          xcb_xfixes_query_version_reply(c_, xcb_xfixes_query_version(c_, 4, 0), nullptr));
      xfixes_ = v && v->major_version >= 1;
    }
  }

  xcb_connection_t* c_;
  xcb_window_t root_ = 0;
  int screen_width_ = 0;
  int screen_height_ = 0;
  int root_depth_ = 0;
  bool randr_ = false;
  bool monitors_supported_ = false;
  bool shm_ = false;
  bool xfixes_ = false;
};

namespace {

using Connection = X11ScreenCapture::Connection;

// Grabs pictures of a rectangle of the root window into one of two shared
// memory segments, so the picture before the last one stays readable for the
// comparison that tells an unchanged screen.
class Grabber {
 public:
  explicit Grabber(Connection& connection) : connection_(connection) {}
  ~Grabber() {
    for (Segment& s : segments_) Release(s);
  }

  // Grabs `m` into the current segment; the picture stays valid until the
  // second Grab after this one.
  std::optional<SystemError> Grab(const Monitor& m, bool with_cursor, BgraImage* out) {
    const size_t bytes = static_cast<size_t>(m.width) * m.height * 4;
    Segment& segment = segments_[current_];
    const uint8_t* pixels = nullptr;
    if (connection_.has_shm() && !shm_failed_) {
      if (segment.size < bytes && !Allocate(segment, bytes)) {
        shm_failed_ = true;
      } else {
        Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
            connection_.get(),
            xcb_shm_get_image(connection_.get(), connection_.root(), m.x, m.y, m.width, m.height,
                              ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment.id, 0),
            nullptr));
        if (!reply) {
          if (connection_.broken()) return StreamError(kConnectionLost);
          return StreamError(kGrabFailed);
        }
        pixels = segment.memory;
      }
    }
    if (!pixels) {
      Reply<xcb_get_image_reply_t> reply(
          xcb_get_image_reply(connection_.get(),
                              xcb_get_image(connection_.get(), XCB_IMAGE_FORMAT_Z_PIXMAP,
                                            connection_.root(), m.x, m.y, m.width, m.height, ~0u),
                              nullptr));
      if (!reply) {
        if (connection_.broken()) return StreamError(kConnectionLost);
        return StreamError(kGrabFailed);
      }
      if (static_cast<size_t>(xcb_get_image_data_length(reply.get())) < bytes)
        return StreamError(kUnsupportedVisual);
      segment.heap.assign(xcb_get_image_data(reply.get()), xcb_get_image_data(reply.get()) + bytes);
      pixels = segment.heap.data();
    }
    uint8_t* writable = const_cast<uint8_t*>(pixels);
    if (with_cursor && connection_.has_xfixes()) {
      Reply<xcb_xfixes_get_cursor_image_reply_t> cursor(xcb_xfixes_get_cursor_image_reply(
          connection_.get(), xcb_xfixes_get_cursor_image(connection_.get()), nullptr));
      if (cursor) {
        CompositeCursor(writable, m.width, m.height, m.width * 4,
                        xcb_xfixes_get_cursor_image_cursor_image(cursor.get()), cursor->width,
                        cursor->height, cursor->x - cursor->xhot - m.x,
                        cursor->y - cursor->yhot - m.y);
      }
    }
    segment.width = m.width;
    segment.height = m.height;
    *out = {pixels, m.width, m.height, m.width * 4};
    return std::nullopt;
  }

  // True when the picture of the last Grab equals the one kept by Keep.
  bool SameAsKept() const {
    const Segment& now = segments_[current_];
    const Segment& kept = segments_[1 - current_];
    if (!kept_ || now.width != kept.width || now.height != kept.height) return false;
    const uint8_t* a = now.memory ? now.memory : now.heap.data();
    const uint8_t* b = kept.memory ? kept.memory : kept.heap.data();
    if (!a || !b) return false;
    return std::memcmp(a, b, static_cast<size_t>(now.width) * now.height * 4) == 0;
  }

  // Keeps the last grab as the picture to compare with; the next grab goes
  // into the other segment.
  void Keep() {
    kept_ = true;
    current_ = 1 - current_;
  }
  void Forget() { kept_ = false; }

 private:
  struct Segment {
    uint32_t id = 0;
    uint8_t* memory = nullptr;
    size_t size = 0;
    std::vector<uint8_t> heap;  // without shared memory
    int width = 0, height = 0;
  };

  bool Allocate(Segment& s, size_t bytes) {
    Release(s);
    int fd = memfd_create("trd-screen-grab", MFD_CLOEXEC);
    if (fd < 0) return false;
    if (ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
      close(fd);
      return false;
    }
    void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (memory == MAP_FAILED) {
      close(fd);
      return false;
    }
    s.id = xcb_generate_id(connection_.get());
    // xcb sends the descriptor and closes it.
    xcb_void_cookie_t cookie = xcb_shm_attach_fd_checked(connection_.get(), s.id, fd, 0);
    if (xcb_generic_error_t* error = xcb_request_check(connection_.get(), cookie)) {
      std::free(error);
      munmap(memory, bytes);
      s.id = 0;
      return false;
    }
    s.memory = static_cast<uint8_t*>(memory);
    s.size = bytes;
    return true;
  }

  void Release(Segment& s) {
    if (s.memory) {
      if (!connection_.broken()) xcb_shm_detach(connection_.get(), s.id);
      munmap(s.memory, s.size);
    }
    s.memory = nullptr;
    s.size = 0;
  }

  Connection& connection_;
  Segment segments_[2];
  int current_ = 0;
  bool kept_ = false;
  bool shm_failed_ = false;
};

// How long after its start a stream sends pictures of an unchanged screen,
// and how many such pictures it sends at least. The count matters at low
// frame rates: at 1 frame per second the half second covers only the first
// grab, which comes at once and so may reach a consumer that is still setting
// up and drops it; the grabs after it must still be pictures, or a static
// screen gives that consumer nothing until it changes.
constexpr std::chrono::milliseconds kWarmUp{500};
constexpr int kWarmUpPictures = 3;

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
            StopHandler on_stop)
      : core_(std::make_shared<Core>()) {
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
        core_->grabber = std::make_unique<Grabber>(*core_->connection);
        std::lock_guard lock(core_->mutex);
        core_->started = true;
        core_->running = true;
        core_->warm_until = std::chrono::steady_clock::now() + kWarmUp;
        core_->warm_pictures_left = kWarmUpPictures;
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
    }
    core_->wake.notify_all();
    if (done) done(error);
  }

  void UpdateContentFilter(uint32_t display_id, Completion done) override {
    {
      std::lock_guard lock(core_->mutex);
      core_->display_id = display_id;
      ++core_->configuration_generation;
    }
    if (done) done(std::nullopt);
  }

 private:
  struct Core {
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
    bool grab_pending = false;
    std::thread pacer;
    // Used only by the grab work, one grab at a time.
    std::unique_ptr<Connection> connection;
    std::unique_ptr<Grabber> grabber;
    std::shared_ptr<PixelBufferPool> pool;
    std::vector<uint8_t> scratch;
    uint64_t kept_generation = ~0ull;
    // Until then, and until warm_pictures_left pictures have gone out, every
    // grab is a picture, changed or not: a consumer that is
    // still setting up when the first picture comes would otherwise wait for
    // the screen to change before it sees anything.
    std::chrono::steady_clock::time_point warm_until;
    int warm_pictures_left = 0;
    std::weak_ptr<Core> self;
  };

  void Halt() {
    std::thread pacer;
    {
      std::lock_guard lock(core_->mutex);
      core_->halted = true;
      core_->running = false;
      core_->handler = nullptr;
      pacer = std::move(core_->pacer);
    }
    core_->wake.notify_all();
    if (pacer.joinable()) pacer.join();
  }

  // Hands a grab to the sample queue once per frame interval, unless the last
  // one hasn't run yet (a busy queue is not flooded).
  static void Pace(Core* core) {
    std::unique_lock lock(core->mutex);
    auto next = std::chrono::steady_clock::now();
    while (core->running) {
      core->wake.wait_until(lock, next, [&] { return !core->running; });
      if (!core->running) break;
      auto now = std::chrono::steady_clock::now();
      if (now < next) continue;
      if (!core->grab_pending && core->queue) {
        core->grab_pending = true;
        std::shared_ptr<Core> owner = core->self.lock();
        SampleQueue queue = core->queue;
        lock.unlock();
        if (owner) queue([owner] { GrabOnce(owner); });
        lock.lock();
      }
      next += IntervalOf(core->configuration);
      if (next < now) next = now + IntervalOf(core->configuration);
    }
  }

  static void GrabOnce(const std::shared_ptr<Core>& core) {
    uint32_t display_id;
    StreamConfiguration configuration;
    uint64_t generation;
    {
      std::lock_guard lock(core->mutex);
      core->grab_pending = false;
      if (!core->running || !core->handler) return;
      display_id = core->display_id;
      configuration = core->configuration;
      generation = core->configuration_generation;
    }
    Sample sample;
    std::optional<SystemError> failure;
    std::optional<Monitor> monitor = core->connection->Find(display_id);
    if (core->connection->broken()) {
      failure = StreamError(kConnectionLost);
    } else if (!monitor) {
      sample.status = FrameStatus::kBlank;
    } else {
      BgraImage image;
      failure = core->grabber->Grab(*monitor, configuration.shows_cursor, &image);
      if (!failure) {
        const bool warming =
            core->warm_pictures_left > 0 || std::chrono::steady_clock::now() < core->warm_until;
        if (core->kept_generation == generation && !warming && core->grabber->SameAsKept()) {
          sample.status = FrameStatus::kIdle;
        } else {
          if (!core->pool || core->pool->width() != configuration.width ||
              core->pool->height() != configuration.height ||
              core->pool->capacity() != configuration.queue_depth) {
            core->pool = PixelBufferPool::Create(configuration.width, configuration.height,
                                                 configuration.queue_depth);
          }
          std::shared_ptr<PixelBuffer> buffer = core->pool->Acquire();
          if (!buffer) return;  // every picture is still held: this frame is skipped
          ConvertToNv12(image, *buffer, core->scratch);
          core->grabber->Keep();
          core->kept_generation = generation;
          if (core->warm_pictures_left > 0) --core->warm_pictures_left;
          sample.status = FrameStatus::kComplete;
          sample.image = std::move(buffer);
          sample.presentation_time = {MonotonicNanos(), 1'000'000'000, true};
        }
      }
    }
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

}  // namespace

namespace {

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

}  // namespace

X11ScreenCapture::X11ScreenCapture(std::string display_name)
    : display_name_(std::move(display_name)) {}
X11ScreenCapture::~X11ScreenCapture() = default;

X11ScreenCapture::Connection* X11ScreenCapture::Control() {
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
  return std::make_shared<X11Stream>(display_name_, display_id, configuration, std::move(on_stop));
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
  Grabber grabber(*connection);
  BgraImage image;
  if (auto failure = grabber.Grab(*monitor, true, &image)) return done(nullptr, failure);
  auto buffer = std::make_shared<PixelBuffer>(width, height);
  std::vector<uint8_t> scratch;
  ConvertToNv12(image, *buffer, scratch);
  done(std::move(buffer), std::nullopt);
}

std::unique_ptr<ReconfigurationRegistration> X11ScreenCapture::RegisterReconfigurationCallback(
    std::function<void()> on_change) {
  return X11Reconfiguration::Start(display_name_, std::move(on_change));
}

struct X11Grabber::Impl {
  std::unique_ptr<Connection> connection;
  std::unique_ptr<Grabber> grabber;
  bool grabbed = false;
};

std::unique_ptr<X11Grabber> X11Grabber::Open(const std::string& display_name, SystemError* error) {
  auto impl = std::make_unique<Impl>();
  impl->connection = Connection::Open(display_name, error);
  if (!impl->connection) return nullptr;
  if (!impl->connection->visual_supported()) {
    *error = StreamError(kUnsupportedVisual);
    return nullptr;
  }
  impl->grabber = std::make_unique<Grabber>(*impl->connection);
  return std::unique_ptr<X11Grabber>(new X11Grabber(std::move(impl)));
}

X11Grabber::X11Grabber(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11Grabber::~X11Grabber() = default;

std::optional<SystemError> X11Grabber::Grab(BgraImage* picture) {
  std::optional<Monitor> monitor =
      impl_->connection->Find(Connection::MainOf(impl_->connection->Monitors()));
  if (!monitor) return StreamError(kNoSuchDisplay);
  if (impl_->grabbed) impl_->grabber->Keep();
  impl_->grabbed = true;
  return impl_->grabber->Grab(*monitor, true, picture);
}

bool X11Grabber::SameAsLast() { return impl_->grabber->SameAsKept(); }

}  // namespace trd::platform::screen
