#include "platform/screen/fake_screen_capture.h"

#include <algorithm>
#include <cstring>

namespace trd::platform::screen {

FakeCaptureStream::FakeCaptureStream(uint32_t display_id, StreamConfiguration configuration,
                                     StopHandler on_stop)
    : display_id_(display_id), configuration_(configuration), on_stop_(std::move(on_stop)) {}

std::optional<SystemError> FakeCaptureStream::AddStreamOutput(SampleHandler handler,
                                                              SampleQueue queue) {
  std::lock_guard lock(mutex_);
  ++calls_.add_output;
  if (add_output_error) return add_output_error;
  handler_ = std::move(handler);
  queue_ = std::move(queue);
  return std::nullopt;
}

std::optional<SystemError> FakeCaptureStream::RemoveStreamOutput() {
  std::lock_guard lock(mutex_);
  ++calls_.remove_output;
  handler_ = nullptr;
  return std::nullopt;
}

void FakeCaptureStream::StartCapture(Completion done) {
  std::optional<SystemError> error;
  {
    std::lock_guard lock(mutex_);
    ++calls_.start;
    if (hold_start_) {
      held_start_ = std::move(done);
      return;
    }
    error = start_error;
  }
  done(error);
}

void FakeCaptureStream::CompleteStart(std::optional<SystemError> error) {
  Completion done;
  {
    std::lock_guard lock(mutex_);
    done = std::move(held_start_);
    held_start_ = nullptr;
  }
  if (done) done(error);
}

void FakeCaptureStream::StopCapture(Completion done) {
  {
    std::lock_guard lock(mutex_);
    ++calls_.stop;
  }
  if (done) done(std::nullopt);
}

void FakeCaptureStream::UpdateConfiguration(const StreamConfiguration& configuration,
                                            Completion done) {
  std::optional<SystemError> error;
  {
    std::lock_guard lock(mutex_);
    calls_.updates.push_back(configuration);
    error = update_error;
    if (!error) configuration_ = configuration;
  }
  if (done) done(error);
}

void FakeCaptureStream::UpdateContentFilter(uint32_t display_id, Completion done) {
  {
    std::lock_guard lock(mutex_);
    calls_.filters.push_back(display_id);
    display_id_ = display_id;
  }
  if (done) done(std::nullopt);
}

void FakeCaptureStream::Deliver(const Sample& sample) {
  SampleHandler handler;
  SampleQueue queue;
  {
    std::lock_guard lock(mutex_);
    handler = handler_;
    queue = queue_;
  }
  if (!handler) return;
  if (queue) {
    queue([handler, sample] { handler(sample); });
  } else {
    handler(sample);
  }
}

void FakeCaptureStream::DeliverPicture(int64_t micros) {
  StreamConfiguration configuration = this->configuration();
  auto buffer = std::make_shared<PixelBuffer>(std::max(1, configuration.width),
                                              std::max(1, configuration.height));
  Sample sample;
  sample.status = FrameStatus::kComplete;
  sample.image = std::move(buffer);
  sample.presentation_time = {micros, 1'000'000, true};
  Deliver(sample);
}

void FakeCaptureStream::Fail(const SystemError& error) {
  StopHandler on_stop;
  {
    std::lock_guard lock(mutex_);
    on_stop = on_stop_;
  }
  if (on_stop) on_stop(error);
}

FakeCaptureStream::Calls FakeCaptureStream::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

StreamConfiguration FakeCaptureStream::configuration() const {
  std::lock_guard lock(mutex_);
  return configuration_;
}

uint32_t FakeCaptureStream::display_id() const {
  std::lock_guard lock(mutex_);
  return display_id_;
}

bool FakeCaptureStream::has_output() const {
  std::lock_guard lock(mutex_);
  return handler_ != nullptr;
}

void FakeScreenCapture::GetShareableContent(
    std::function<void(std::optional<ShareableContent>, std::optional<SystemError>)> done) {
  std::optional<ShareableContent> content;
  std::optional<SystemError> error;
  {
    std::lock_guard lock(mutex_);
    ++content_requests_;
    if (content_fails_) {
      error = content_error_;
    } else {
      content = ShareableContent{displays_};
    }
  }
  done(std::move(content), error);
}

uint32_t FakeScreenCapture::MainDisplayId() {
  std::lock_guard lock(mutex_);
  return main_id_;
}

std::shared_ptr<CaptureStream> FakeScreenCapture::CreateStream(
    uint32_t display_id, const StreamConfiguration& configuration, StopHandler on_stop) {
  auto stream = std::make_shared<FakeCaptureStream>(display_id, configuration, std::move(on_stop));
  std::lock_guard lock(mutex_);
  streams_.push_back(stream);
  return stream;
}

void FakeScreenCapture::CaptureImage(
    uint32_t display_id, int width, int height,
    std::function<void(PixelBufferRef, std::optional<SystemError>)> done) {
  std::optional<SystemError> error;
  {
    std::lock_guard lock(mutex_);
    image_requests_.push_back({display_id, width, height});
    error = image_error;
  }
  if (error) return done(nullptr, error);
  done(std::make_shared<PixelBuffer>(width, height), std::nullopt);
}

struct FakeScreenCapture::Registration : ReconfigurationRegistration {
  std::weak_ptr<std::vector<std::pair<int, std::function<void()>>>> callbacks;
  std::mutex* mutex;
  int id;
  ~Registration() override {
    if (auto list = callbacks.lock()) {
      std::lock_guard lock(*mutex);
      std::erase_if(*list, [this](const auto& entry) { return entry.first == id; });
    }
  }
};

std::unique_ptr<ReconfigurationRegistration> FakeScreenCapture::RegisterReconfigurationCallback(
    std::function<void()> on_change) {
  std::lock_guard lock(mutex_);
  if (refuse_reconfiguration_) return nullptr;
  auto registration = std::make_unique<Registration>();
  registration->callbacks = callbacks_;
  registration->mutex = &mutex_;
  registration->id = ++next_registration_;
  callbacks_->emplace_back(registration->id, std::move(on_change));
  return registration;
}

void FakeScreenCapture::SetDisplays(std::vector<Display> displays, uint32_t main_id) {
  std::lock_guard lock(mutex_);
  displays_ = std::move(displays);
  main_id_ = main_id;
}

void FakeScreenCapture::FailContent(std::optional<SystemError> error) {
  std::lock_guard lock(mutex_);
  content_fails_ = true;
  content_error_ = std::move(error);
}

void FakeScreenCapture::RestoreContent() {
  std::lock_guard lock(mutex_);
  content_fails_ = false;
}

void FakeScreenCapture::RefuseReconfiguration(bool refuse) {
  std::lock_guard lock(mutex_);
  refuse_reconfiguration_ = refuse;
}

void FakeScreenCapture::Reconfigure() {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mutex_);
    for (auto& entry : *callbacks_) callbacks.push_back(entry.second);
  }
  for (auto& callback : callbacks) callback();
}

std::shared_ptr<FakeCaptureStream> FakeScreenCapture::LastStream() const {
  std::lock_guard lock(mutex_);
  return streams_.empty() ? nullptr : streams_.back();
}

int FakeScreenCapture::StreamsCreated() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(streams_.size());
}

int FakeScreenCapture::ContentRequests() const {
  std::lock_guard lock(mutex_);
  return content_requests_;
}

int FakeScreenCapture::ActiveRegistrations() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(callbacks_->size());
}

std::vector<FakeScreenCapture::ImageRequest> FakeScreenCapture::ImageRequests() const {
  std::lock_guard lock(mutex_);
  return image_requests_;
}

}  // namespace trd::platform::screen
