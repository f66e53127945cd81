#include "platform/screen/x11_screen_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "base/test_wait.h"
#include "platform/screen/grab_pacing.h"
#include "platform/screen/nv12_converter.h"
#include "platform/screen/testing/manual_pacing_clock.h"
#include "platform/screen/testing/xvfb.h"

namespace trd::platform::screen {
namespace {

using namespace std::chrono_literals;
using testing::XPainter;
using testing::XvfbServer;

// Collects samples on a thread of its own, which stands for the capture queue.
class SampleSink {
 public:
  SampleSink() : thread_([this] { Run(); }) {}
  ~SampleSink() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  SampleQueue queue() {
    return [this](std::function<void()> work) {
      {
        std::lock_guard lock(mutex_);
        work_.push_back(std::move(work));
      }
      wake_.notify_all();
    };
  }
  SampleHandler handler() {
    return [this](const Sample& s) {
      std::lock_guard lock(mutex_);
      samples_.push_back(s);
      wake_.notify_all();
    };
  }
  // Waits for a sample that `match` accepts; drops the ones before it.
  std::optional<Sample> WaitFor(const std::function<bool(const Sample&)>& match,
                                std::chrono::milliseconds limit = base::testing::kGenerous) {
    std::unique_lock lock(mutex_);
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      while (!samples_.empty()) {
        Sample s = samples_.front();
        samples_.pop_front();
        if (match(s)) return s;
      }
      if (wake_.wait_until(lock, deadline) == std::cv_status::timeout && samples_.empty())
        return std::nullopt;
    }
  }

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [&] { return done_ || !work_.empty(); });
      if (done_) return;
      auto work = std::move(work_.front());
      work_.pop_front();
      lock.unlock();
      work();
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> work_;
  std::deque<Sample> samples_;
  bool done_ = false;
  std::thread thread_;
};

bool IsPicture(const Sample& s) { return s.status == FrameStatus::kComplete && s.image; }

int LumaAt(const PixelBuffer& b, int x, int y) { return b.luma()[y * b.luma_stride() + x]; }

// How many pixels of the `size` square at (x, y) are bright, as the cursor is
// on a black screen.
int BrightIn(const PixelBuffer& b, int x, int y, int size) {
  int bright = 0;
  for (int row = y; row < y + size; ++row)
    for (int column = x; column < x + size; ++column) bright += LumaAt(b, column, row) > 100;
  return bright;
}

class X11ScreenCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = XvfbServer::Start(640, 360);
    ASSERT_NE(server_, nullptr) << "Xvfb did not start";
    painter_ = std::make_unique<XPainter>(server_->display());
    ASSERT_TRUE(painter_->ok());
    capture_ = std::make_unique<X11ScreenCapture>(server_->display());
  }

  // A stream of the main display at the given size, started, its samples
  // going to `sink`.
  std::shared_ptr<CaptureStream> StartStream(SampleSink& sink, int width, int height) {
    StreamConfiguration configuration;
    configuration.width = width;
    configuration.height = height;
    return StartStream(sink, configuration);
  }
  std::shared_ptr<CaptureStream> StartStream(SampleSink& sink,
                                             const StreamConfiguration& configuration) {
    auto stream = capture_->CreateStream(capture_->MainDisplayId(), configuration, nullptr);
    stream->AddStreamOutput(sink.handler(), sink.queue());
    stream->StartCapture(nullptr);
    return stream;
  }

  ShareableContent Content() {
    std::optional<ShareableContent> content;
    capture_->GetShareableContent([&](auto c, auto) { content = c; });
    EXPECT_TRUE(content.has_value());
    return content.value_or(ShareableContent{});
  }

  std::unique_ptr<XvfbServer> server_;
  std::unique_ptr<XPainter> painter_;
  std::unique_ptr<X11ScreenCapture> capture_;
};

TEST_F(X11ScreenCaptureTest, ListsTheScreenAsTheMainDisplay) {
  ShareableContent content = Content();
  ASSERT_EQ(content.displays.size(), 1u);
  EXPECT_EQ(content.displays[0].width_points, 640);
  EXPECT_EQ(content.displays[0].height_points, 360);
  EXPECT_EQ(capture_->MainDisplayId(), content.displays[0].display_id);
}

TEST_F(X11ScreenCaptureTest, StreamsWhatIsOnTheScreenAndIdlesWhileItStaysTheSame) {
  painter_->FillRect(0, 0, 640, 360, 0x000000);
  painter_->FillRect(0, 0, 320, 360, 0xffffff);
  painter_->WarpPointer(630, 350);
  StreamConfiguration configuration;
  configuration.width = 320;
  configuration.height = 180;
  configuration.minimum_frame_interval = {1, 30, true};
  SampleSink sink;
  std::optional<SystemError> stopped;
  auto stream = capture_->CreateStream(capture_->MainDisplayId(), configuration,
                                       [&](const SystemError& e) { stopped = e; });
  ASSERT_FALSE(stream->AddStreamOutput(sink.handler(), sink.queue()));
  std::optional<SystemError> start_error{StreamError(kGrabFailed)};
  stream->StartCapture([&](auto e) { start_error = e; });
  ASSERT_FALSE(start_error.has_value());

  auto first = sink.WaitFor(IsPicture);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->image->width(), 320);
  ASSERT_EQ(first->image->height(), 180);
  EXPECT_NEAR(LumaAt(*first->image, 40, 90), 235, 2);  // white half, scaled
  EXPECT_NEAR(LumaAt(*first->image, 240, 90), 16, 2);  // black half
  EXPECT_EQ(first->presentation_time.timescale, 1'000'000'000);

  // Nothing moves: once warmed up, the stream says so instead of sending the
  // same picture.
  auto idle = sink.WaitFor([](const Sample& s) { return !IsPicture(s); });
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->status, FrameStatus::kIdle);
  EXPECT_EQ(idle->image, nullptr);

  // A change on the screen is a new picture.
  painter_->FillRect(320, 0, 320, 360, 0x0000ff);
  auto second = sink.WaitFor(IsPicture);
  ASSERT_TRUE(second);
  EXPECT_NEAR(LumaAt(*second->image, 240, 90), 32, 2);
  EXPECT_GT(second->presentation_time.value, first->presentation_time.value);

  // A new size takes effect without a restart.
  configuration.width = 160;
  configuration.height = 90;
  std::optional<SystemError> update_error{StreamError(kGrabFailed)};
  stream->UpdateConfiguration(configuration, [&](auto e) { update_error = e; });
  EXPECT_FALSE(update_error);
  auto resized =
      sink.WaitFor([](const Sample& s) { return IsPicture(s) && s.image->width() == 160; });
  ASSERT_TRUE(resized);
  EXPECT_EQ(resized->image->height(), 90);

  stream->StopCapture(nullptr);
  EXPECT_FALSE(stopped);
}

// At 1 frame per second the first grab comes at once, possibly before the
// consumer is ready for it; a static screen still gives the next grabs as
// pictures before the stream settles into saying nothing changed.
TEST_F(X11ScreenCaptureTest, AStaticScreenAtALowFrameRateIsSentMoreThanOnceAfterTheStart) {
  painter_->FillRect(0, 0, 640, 360, 0x808080);
  StreamConfiguration configuration;
  configuration.width = 320;
  configuration.height = 180;
  configuration.minimum_frame_interval = {1, 1, true};
  SampleSink sink;
  auto stream =
      capture_->CreateStream(capture_->MainDisplayId(), configuration, [](const SystemError&) {});
  ASSERT_FALSE(stream->AddStreamOutput(sink.handler(), sink.queue()));
  std::optional<SystemError> start_error{StreamError(kGrabFailed)};
  stream->StartCapture([&](auto e) { start_error = e; });
  ASSERT_FALSE(start_error.has_value());

  auto any = [](const Sample&) { return true; };
  auto first = sink.WaitFor(any);
  auto second = sink.WaitFor(any);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(IsPicture(*first));
  EXPECT_TRUE(IsPicture(*second)) << "a consumer that missed the first picture would get nothing";
  auto idle = sink.WaitFor([](const Sample& s) { return !IsPicture(s); });
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->status, FrameStatus::kIdle);
  stream->StopCapture(nullptr);
}

int64_t NowNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The grab of a sample, in nanoseconds of the monotonic clock.
int64_t GrabbedAt(const Sample& s) { return s.presentation_time.value; }

bool IsIdle(const Sample& s) { return s.status == FrameStatus::kIdle; }

// A 320x180 stream at the given rate.
StreamConfiguration SmallAt(int32_t frames_per_second) {
  StreamConfiguration configuration;
  configuration.width = 320;
  configuration.height = 180;
  configuration.minimum_frame_interval = {1, frames_per_second, true};
  return configuration;
}

// At 1 frame per second on a clock that stands still unless the test moves it: a change after a
// quiet spell is grabbed at once, with no tick to bring it; the next one, the stream now busy, is
// grabbed within half an interval rather than at the next tick (the pacing's own tests hold the
// exact moments and the budget).
TEST_F(X11ScreenCaptureTest, AChangeAfterAQuietSpellIsGrabbedAtOnce) {
  auto clock = std::make_shared<testing::ManualPacingClock>();
  X11ScreenCapture capture(server_->display(), clock);
  // Each change is one move of a white block over a black screen: one request, so one change
  // whatever the server's timing.
  painter_->FillRect(0, 0, 640, 360, 0x000000);
  const uint32_t block = painter_->FillRect(0, 0, 100, 100, 0xffffff);
  painter_->WarpPointer(630, 350);
  painter_->Sync();
  SampleSink sink;
  auto stream = capture.CreateStream(capture.MainDisplayId(), SmallAt(1), nullptr);
  stream->AddStreamOutput(sink.handler(), sink.queue());
  stream->StartCapture(nullptr);
  // Tick by tick until an idle one: the warm-up is over, the budget full again.
  for (bool idle = false; !idle;) {
    auto sample = sink.WaitFor([](const Sample&) { return true; });
    ASSERT_TRUE(sample);
    idle = IsIdle(*sample);
    clock->Advance(1s);
  }
  clock->Advance(2s);
  // The 320x180 picture of a 640x360 screen shows the block at half its place.
  auto shows_block_at = [](int x) {
    return [x](const Sample& s) { return IsPicture(s) && LumaAt(*s.image, x / 2 + 25, 25) > 200; };
  };
  // A busy stream grabs within half an interval of the change, gathering what comes with it: the
  // clock moves 10 ms at a time until the picture comes or 600 ms have passed.
  auto within_moments = [&](int x) {
    for (int step = 0; step < 60; ++step) {
      if (sink.WaitFor(shows_block_at(x), 200ms)) return true;
      clock->Advance(10ms);
    }
    return false;
  };
  painter_->Move(block, 200, 0);
  painter_->Sync();
  ASSERT_TRUE(sink.WaitFor(shows_block_at(200))) << "the change waited for a tick";
  painter_->Move(block, 400, 0);
  painter_->Sync();
  EXPECT_TRUE(within_moments(400)) << "the change waited for the next tick";
  stream->StopCapture(nullptr);
}

// On a clock that stands still unless the test moves it: once a grab finds nothing new, the
// stream stops grabbing at its ticks, and whatever stirs is grabbed at once with no tick to bring
// it: the pointer's move, a new cursor, a new size. A warp over a window that takes the pointer's
// moves is told by nothing; the resting look shows it.
TEST_F(X11ScreenCaptureTest, AStillStreamRestsAndWhatStirsIsGrabbedAtOnce) {
  auto clock = std::make_shared<testing::ManualPacingClock>();
  X11ScreenCapture capture(server_->display(), clock);
  const uint32_t backdrop = painter_->FillRect(0, 0, 640, 360, 0x000000);
  painter_->WarpPointer(100, 100);
  SampleSink sink;
  StreamConfiguration configuration;
  configuration.width = 640;
  configuration.height = 360;
  configuration.minimum_frame_interval = {1, 30, true};
  auto stream = capture.CreateStream(capture.MainDisplayId(), configuration, nullptr);
  stream->AddStreamOutput(sink.handler(), sink.queue());
  stream->StartCapture(nullptr);
  constexpr auto kTick = 33'333'334ns;  // a whole frame interval at 30 fps
  // Tick by tick until a grab finds nothing new; one sample comes for each tick until then.
  auto tick_until_idle = [&] {
    while (true) {
      auto sample = sink.WaitFor([](const Sample&) { return true; });
      if (!sample) return false;
      if (IsIdle(*sample)) return true;
      clock->Advance(kTick);
    }
  };

  auto cursor_at = [](int x, int y, int size) {
    return [=](const Sample& s) { return IsPicture(s) && BrightIn(*s.image, x, y, size) > 0; };
  };
  ASSERT_TRUE(tick_until_idle());
  // What the setup stirred may still be told late on a loaded machine: its grabs find nothing.
  while (auto late = sink.WaitFor([](const Sample&) { return true; }, 300ms))
    ASSERT_TRUE(IsIdle(*late));
  clock->Advance(std::chrono::milliseconds(kRestingLook) / 2);
  EXPECT_FALSE(sink.WaitFor([](const Sample&) { return true; }, 300ms))
      << "a still screen is grabbed at its ticks";

  painter_->WarpPointer(400, 200);
  ASSERT_TRUE(sink.WaitFor(cursor_at(400, 200, 20))) << "the pointer's move waits for a tick";

  clock->Advance(kTick);
  ASSERT_TRUE(tick_until_idle());
  painter_->SetSquareCursor(backdrop, 24);
  auto square = sink.WaitFor(
      [](const Sample& s) { return IsPicture(s) && BrightIn(*s.image, 400, 200, 24) == 24 * 24; });
  ASSERT_TRUE(square) << "the new cursor waits for a tick";
  EXPECT_EQ(BrightIn(*square->image, 424, 224, 8), 0);

  clock->Advance(kTick);
  ASSERT_TRUE(tick_until_idle());
  configuration.width = 320;
  configuration.height = 180;
  stream->UpdateConfiguration(configuration, nullptr);
  ASSERT_TRUE(sink.WaitFor([](const Sample& s) { return IsPicture(s) && s.image->width() == 320; }))
      << "the new size waits for a tick";

  clock->Advance(kTick);
  ASSERT_TRUE(tick_until_idle());
  painter_->TakePointerMoves(backdrop);
  painter_->WarpPointer(100, 60);
  clock->Advance(kRestingLook);
  ASSERT_TRUE(sink.WaitFor(cursor_at(50, 30, 12))) << "the resting look missed the warp";
  stream->StopCapture(nullptr);
}

// Content that changes in pairs 10 ms apart, five pairs a second against a 10 fps stream: the
// first of a pair is grabbed as it comes, and the second within half an interval (50 ms, with
// what comes with it), where a grid of ticks would hold it back to the next tick, 90 ms on; and
// the stream grabs no more often than its budget allows.
TEST_F(X11ScreenCaptureTest, ChangesAtAnyPhaseAreGrabbedAsTheyCome) {
  SampleSink sink;
  auto stream = StartStream(sink, SmallAt(10));
  ASSERT_TRUE(sink.WaitFor(IsIdle));
  constexpr int64_t kPeriod = 200'000'000, kSecond = 10'000'000;
  std::atomic<bool> drawing{true};
  std::mutex mutex;
  std::deque<int64_t> draws;
  std::thread painter([&] {
    XPainter p(server_->display());
    const uint32_t own = p.FillRect(200, 0, 50, 50, 0x000000);
    int64_t at = NowNanos() + 37'000'000;
    for (uint32_t step = 0; drawing; ++step) {
      const int64_t now = NowNanos();
      if (at > now) std::this_thread::sleep_for(std::chrono::nanoseconds(at - now));
      {
        std::lock_guard lock(mutex);
        draws.push_back(NowNanos());
      }
      p.Recolor(own, (step & 1) != 0 ? 0xffffff : 0x202020);
      p.Sync();
      at += (step & 1) == 0 ? kSecond : kPeriod - kSecond;
    }
  });
  // How long after the newest change before it each picture was grabbed.
  auto lag = [&](const Sample& s) {
    std::lock_guard lock(mutex);
    int64_t newest = -1;
    for (int64_t d : draws) {
      if (d <= GrabbedAt(s)) newest = d;
    }
    return newest < 0 ? kPeriod : GrabbedAt(s) - newest;
  };
  int close = 0, pictures = 0;
  std::optional<int64_t> first, last;
  while (pictures < 16) {
    auto picture = sink.WaitFor(IsPicture);
    ASSERT_TRUE(picture);
    ++pictures;
    if (!first) first = GrabbedAt(*picture);
    last = GrabbedAt(*picture);
    close += lag(*picture) < 70'000'000;
  }
  drawing = false;
  painter.join();
  // Most come close after their change (the bound leaves room for a loaded machine), and the
  // rate stays within the budget.
  EXPECT_GE(close, 13) << "the changes waited for ticks";
  EXPECT_GE(*last - *first, (pictures - 1 - GrabPacing::kBurst) * 100'000'000);
  stream->StopCapture(nullptr);
}

TEST_F(X11ScreenCaptureTest, AConsumerHoldingEveryPictureHoldsCaptureBack) {
  std::atomic<bool> painting{true};
  std::thread painter([&] {
    XPainter p(server_->display());
    uint32_t square = p.FillRect(0, 0, 40, 40, 0x00ff00);
    for (int i = 0; painting; ++i) {
      p.Move(square, i % 600, 100);
      std::this_thread::sleep_for(5ms);
    }
  });
  StreamConfiguration configuration;
  configuration.width = 320;
  configuration.height = 180;
  configuration.minimum_frame_interval = {1, 60, true};
  SampleSink sink;
  auto stream = capture_->CreateStream(capture_->MainDisplayId(), configuration, nullptr);
  stream->AddStreamOutput(sink.handler(), sink.queue());
  stream->StartCapture(nullptr);
  std::vector<PixelBufferRef> held;
  for (int i = 0; i < 5; ++i) {
    auto s = sink.WaitFor(IsPicture);
    ASSERT_TRUE(s);
    held.push_back(s->image);
  }
  // All five pictures are out: nothing more comes while they are held.
  EXPECT_FALSE(sink.WaitFor(IsPicture, 400ms));
  held.erase(held.begin());
  EXPECT_TRUE(sink.WaitFor(IsPicture));
  painting = false;
  painter.join();
  stream->StopCapture(nullptr);
}

TEST_F(X11ScreenCaptureTest, DrawsTheCursorIn) {
  painter_->FillRect(0, 0, 640, 360, 0x000000);
  painter_->WarpPointer(100, 100);
  SampleSink sink;
  auto stream = StartStream(sink, 640, 360);
  auto with_cursor = sink.WaitFor(IsPicture);
  ASSERT_TRUE(with_cursor);
  EXPECT_GT(BrightIn(*with_cursor->image, 80, 80, 40), 10);
  EXPECT_EQ(LumaAt(*with_cursor->image, 400, 300), 16);

  StreamConfiguration configuration;
  configuration.width = 640;
  configuration.height = 360;
  configuration.shows_cursor = false;
  std::promise<void> updated;
  stream->UpdateConfiguration(configuration,
                              [&](std::optional<SystemError>) { updated.set_value(); });
  ASSERT_EQ(updated.get_future().wait_for(base::testing::kGenerous), std::future_status::ready);
  // A grab that began before the update may still be on its way and show a change made now;
  // once a picture shows a first change, that grab is over, and a picture that shows a second
  // change was grabbed after the update.
  painter_->FillRect(600, 0, 10, 10, 0x808080);
  ASSERT_TRUE(
      sink.WaitFor([](const Sample& s) { return IsPicture(s) && LumaAt(*s.image, 605, 5) > 100; }));
  painter_->FillRect(620, 0, 10, 10, 0x808080);
  auto without =
      sink.WaitFor([](const Sample& s) { return IsPicture(s) && LumaAt(*s.image, 625, 5) > 100; });
  ASSERT_TRUE(without);
  EXPECT_EQ(BrightIn(*without->image, 80, 80, 40), 0);
  stream->StopCapture(nullptr);
}

// The pointer moving damages nothing on the screen; the stream still sees it
// and sends a picture with the cursor where it went.
TEST_F(X11ScreenCaptureTest, MovingOnlyThePointerGivesPicturesThatShowItMove) {
  painter_->FillRect(0, 0, 640, 360, 0x000000);
  painter_->WarpPointer(100, 100);
  painter_->Sync();
  SampleSink sink;
  auto stream = StartStream(sink, 640, 360);
  // The cursor's image hangs down and right from the pointer.
  auto bright_near = [](const PixelBuffer& b, int x, int y) {
    return BrightIn(b, x - 5, y - 5, 30);
  };
  ASSERT_TRUE(sink.WaitFor(IsPicture));
  ASSERT_TRUE(sink.WaitFor([](const Sample& s) { return s.status == FrameStatus::kIdle; }));
  for (auto [x, y] : {std::pair{400, 200}, std::pair{401, 200}, std::pair{300, 50}}) {
    SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
    painter_->WarpPointer(x, y);
    painter_->Sync();
    auto moved = sink.WaitFor(
        [&](const Sample& s) { return IsPicture(s) && bright_near(*s.image, x, y) > 10; });
    ASSERT_TRUE(moved) << "no picture showed the pointer where it went";
    EXPECT_EQ(bright_near(*moved->image, 100, 100), 0) << "the cursor is left behind";
  }
  stream->StopCapture(nullptr);
}

// Pictures are made by converting only what changed since the buffer last
// held one; whatever the buffers' ages, each picture equals a whole
// conversion of the screen, scaled or not. Each picture tells where it differs
// from the one before: nowhere else does it differ.
TEST_F(X11ScreenCaptureTest, PicturesMadeFromTheChangesEqualAWholeCapture) {
  for (auto [width, height] : {std::pair{640, 360}, std::pair{480, 270}}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    painter_->FillRect(0, 0, 640, 360, 0x204060);
    painter_->WarpPointer(10, 10);
    painter_->Sync();
    SampleSink sink;
    auto stream = StartStream(sink, width, height);
    ASSERT_TRUE(sink.WaitFor(IsPicture));
    std::deque<PixelBufferRef> held;  // keeps buffers out, so their ages differ
    std::vector<uint32_t> windows;
    PixelBufferRef previous;
    for (int step = 0; step < 12; ++step) {
      SCOPED_TRACE(step);
      switch (step % 4) {
        case 0:
          windows.push_back(painter_->FillRect(37 * step % 600, 23 * step % 330, 31, 17,
                                               0x10101 * (step * 20 % 255)));
          break;
        case 1:
          painter_->Move(windows.back(), 71 * step % 600, 5 + step);
          break;
        case 2:
          painter_->WarpPointer(53 * step % 640, 29 * step % 360);
          break;
        case 3:
          painter_->Recolor(windows.front(), 0xff00ff - step);
          break;
      }
      painter_->Sync();
      // Caught up once the stream says nothing changed; the last picture
      // before that shows the screen as it is now.
      std::optional<Sample> last;
      ASSERT_TRUE(sink.WaitFor([&](const Sample& s) {
        if (IsPicture(s)) last = s;
        return s.status == FrameStatus::kIdle && last.has_value();
      }));
      PixelBufferRef whole;
      capture_->CaptureImage(capture_->MainDisplayId(), width, height,
                             [&](PixelBufferRef b, auto) { whole = b; });
      ASSERT_TRUE(whole);
      for (int y = 0; y < height; ++y)
        ASSERT_EQ(0, std::memcmp(last->image->luma() + y * last->image->luma_stride(),
                                 whole->luma() + y * whole->luma_stride(), width))
            << "luma row " << y;
      for (int y = 0; y < height / 2; ++y)
        ASSERT_EQ(0, std::memcmp(last->image->chroma() + y * last->image->chroma_stride(),
                                 whole->chroma() + y * whole->chroma_stride(), width))
            << "chroma row " << y;
      if (previous) {
        const auto changed = last->image->changes().ChangedSince(previous->changes().series,
                                                                 previous->changes().version);
        ASSERT_TRUE(changed) << "the picture does not tell its changes since the one before";
        for (int y = 0; y < height; ++y)
          for (int x = 0; x < width; ++x) {
            bool inside = false;
            for (const Area& a : *changed)
              inside |= x >= a.x && x < a.x + a.width && y >= a.y && y < a.y + a.height;
            if (!inside) {
              ASSERT_EQ(LumaAt(*last->image, x, y), LumaAt(*previous, x, y))
                  << "a change at " << x << "," << y << " that the picture does not tell";
            }
          }
      }
      previous = last->image;
      held.push_back(last->image);
      if (held.size() > 2) held.pop_front();
    }
    stream->StopCapture(nullptr);
  }
}

// A solid window moved along: the picture tells the change by the 16-pixel tile, so what it
// tells is the window's two edges, not the whole of what it passed over, and nothing it doesn't
// tell differs.
TEST_F(X11ScreenCaptureTest, AMovedWindowTellsItsEdgesNotItsWhole) {
  painter_->FillRect(0, 0, 640, 360, 0x000000);
  const uint32_t block = painter_->FillRect(64, 64, 256, 128, 0x3070c0);
  painter_->WarpPointer(630, 350);
  painter_->Sync();
  SampleSink sink;
  auto stream = StartStream(sink, 640, 360);
  std::optional<Sample> before;
  ASSERT_TRUE(sink.WaitFor([&](const Sample& s) {
    if (IsPicture(s)) before = s;
    return IsIdle(s) && before.has_value();
  }));
  painter_->Move(block, 80, 64);
  painter_->Sync();
  auto after =
      sink.WaitFor([](const Sample& s) { return IsPicture(s) && LumaAt(*s.image, 72, 100) < 40; });
  ASSERT_TRUE(after);
  const auto changed = after->image->changes().ChangedSince(before->image->changes().series,
                                                            before->image->changes().version);
  ASSERT_TRUE(changed);
  int64_t told = 0;
  for (const Area& a : *changed) told += static_cast<int64_t>(a.width) * a.height;
  // The two edges that changed are 16 x 128 each; what the window passed over is 272 x 128.
  EXPECT_GE(told, 2 * 16 * 128);
  EXPECT_LE(told, 4 * 16 * 128) << "the change is told by its bounds, not by what differs";
  for (int y = 0; y < 360; ++y)
    for (int x = 0; x < 640; ++x) {
      bool inside = false;
      for (const Area& a : *changed)
        inside |= x >= a.x && x < a.x + a.width && y >= a.y && y < a.y + a.height;
      if (!inside) {
        ASSERT_EQ(LumaAt(*after->image, x, y), LumaAt(*before->image, x, y)) << x << "," << y;
      }
    }
  stream->StopCapture(nullptr);
}

TEST_F(X11ScreenCaptureTest, APrimaryMonitorIsTheNewMainDisplayAndIsReported) {
  std::mutex mutex;
  std::condition_variable changed;
  int changes = 0;
  auto registration = capture_->RegisterReconfigurationCallback([&] {
    std::lock_guard lock(mutex);
    ++changes;
    changed.notify_all();
  });
  ASSERT_NE(registration, nullptr);
  const uint32_t before = capture_->MainDisplayId();
  ASSERT_TRUE(painter_->SetPrimaryMonitor("left-half", 0, 0, 320, 360));
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, base::testing::kGenerous, [&] { return changes > 0; }));
  }
  const uint32_t after = capture_->MainDisplayId();
  EXPECT_NE(after, before);
  ShareableContent content = Content();
  bool found = false;
  for (const Display& d : content.displays) {
    if (d.display_id == after) {
      found = true;
      EXPECT_EQ(d.width_points, 320);
    }
  }
  EXPECT_TRUE(found);

  // A stream of that display sees only its rectangle.
  painter_->FillRect(0, 0, 640, 360, 0xffffff);
  painter_->FillRect(0, 0, 320, 360, 0x000000);
  painter_->WarpPointer(630, 350);
  StreamConfiguration configuration;
  configuration.width = 320;
  configuration.height = 360;
  SampleSink sink;
  auto stream = capture_->CreateStream(after, configuration, nullptr);
  stream->AddStreamOutput(sink.handler(), sink.queue());
  stream->StartCapture(nullptr);
  auto picture = sink.WaitFor(IsPicture);
  ASSERT_TRUE(picture);
  EXPECT_EQ(LumaAt(*picture->image, 300, 200), 16);
  stream->StopCapture(nullptr);

  registration.reset();  // ends the watch thread
}

TEST_F(X11ScreenCaptureTest, StartFailsWithoutAServerAndForAnUnknownDisplay) {
  X11ScreenCapture nowhere(":65000");
  auto stream = nowhere.CreateStream(1, StreamConfiguration{640, 360}, nullptr);
  std::optional<SystemError> error;
  stream->StartCapture([&](auto e) { error = e; });
  EXPECT_EQ(error, StreamError(kConnectionFailed));
  std::optional<SystemError> content_error;
  nowhere.GetShareableContent([&](auto, auto e) { content_error = e; });
  EXPECT_EQ(content_error, StreamError(kConnectionFailed));

  auto unknown = capture_->CreateStream(12345, StreamConfiguration{640, 360}, nullptr);
  unknown->StartCapture([&](auto e) { error = e; });
  EXPECT_EQ(error, StreamError(kNoSuchDisplay));
}

TEST_F(X11ScreenCaptureTest, ServerGoingAwayStopsTheStreamWithAnError) {
  StreamConfiguration configuration;
  configuration.width = 64;
  configuration.height = 36;
  SampleSink sink;
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<SystemError> stopped;
  auto stream =
      capture_->CreateStream(capture_->MainDisplayId(), configuration, [&](const SystemError& e) {
        std::lock_guard lock(mutex);
        stopped = e;
        cv.notify_all();
      });
  stream->AddStreamOutput(sink.handler(), sink.queue());
  stream->StartCapture(nullptr);
  ASSERT_TRUE(sink.WaitFor(IsPicture));
  painter_.reset();
  server_.reset();
  std::unique_lock lock(mutex);
  ASSERT_TRUE(cv.wait_for(lock, base::testing::kGenerous, [&] { return stopped.has_value(); }));
  EXPECT_EQ(stopped->domain, kStreamErrorDomain);
  lock.unlock();
  stream->StopCapture(nullptr);
}

}  // namespace
}  // namespace trd::platform::screen
