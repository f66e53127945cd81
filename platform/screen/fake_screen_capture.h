#pragma once

// A display stream facility that tests drive: they set the displays, see
// every call, deliver samples and stop streams as the system would.

#include <deque>
#include <mutex>

#include "platform/screen/screen_capture.h"

namespace trd::platform::screen {

class FakeCaptureStream : public CaptureStream {
 public:
  FakeCaptureStream(uint32_t display_id, StreamConfiguration configuration, StopHandler on_stop);

  std::optional<SystemError> AddStreamOutput(SampleHandler handler, SampleQueue queue) override;
  std::optional<SystemError> RemoveStreamOutput() override;
  void StartCapture(Completion done) override;
  void StopCapture(Completion done) override;
  void UpdateConfiguration(const StreamConfiguration& configuration, Completion done) override;
  void UpdateContentFilter(uint32_t display_id, Completion done) override;

  // Test side.
  // Delivers a sample through the output's queue, as the system does.
  void Deliver(const Sample& sample);
  // A complete picture of the configured size at `micros`.
  void DeliverPicture(int64_t micros);
  // The system ends the stream.
  void Fail(const SystemError& error);
  // When set before StartCapture, the start completes only on CompleteStart.
  void HoldStart() {
    std::lock_guard lock(mutex_);
    hold_start_ = true;
  }
  void CompleteStart(std::optional<SystemError> error);

  struct Calls {
    int add_output = 0, remove_output = 0, start = 0, stop = 0;
    std::vector<StreamConfiguration> updates;
    std::vector<uint32_t> filters;
  };
  Calls calls() const;
  StreamConfiguration configuration() const;
  uint32_t display_id() const;
  bool has_output() const;

  std::optional<SystemError> add_output_error;
  std::optional<SystemError> start_error;
  std::optional<SystemError> update_error;

 private:
  mutable std::mutex mutex_;
  uint32_t display_id_;
  StreamConfiguration configuration_;
  StopHandler on_stop_;
  SampleHandler handler_;
  SampleQueue queue_;
  bool hold_start_ = false;
  Completion held_start_;
  Calls calls_;
};

class FakeScreenCapture : public ScreenCapture {
 public:
  void GetShareableContent(
      std::function<void(std::optional<ShareableContent>, std::optional<SystemError>)> done)
      override;
  uint32_t MainDisplayId() override;
  std::shared_ptr<CaptureStream> CreateStream(uint32_t display_id,
                                              const StreamConfiguration& configuration,
                                              StopHandler on_stop) override;
  void CaptureImage(uint32_t display_id, int width, int height,
                    std::function<void(PixelBufferRef, std::optional<SystemError>)> done) override;
  std::unique_ptr<ReconfigurationRegistration> RegisterReconfigurationCallback(
      std::function<void()> on_change) override;

  // Test side.
  void SetDisplays(std::vector<Display> displays, uint32_t main_id);
  // The next GetShareableContent calls fail with this error; with the error
  // absent they deliver neither content nor error.
  void FailContent(std::optional<SystemError> error);
  void RestoreContent();
  void RefuseReconfiguration(bool refuse);
  // Calls every registered reconfiguration callback.
  void Reconfigure();
  std::shared_ptr<FakeCaptureStream> LastStream() const;
  int StreamsCreated() const;
  int ContentRequests() const;
  int ActiveRegistrations() const;
  struct ImageRequest {
    uint32_t display_id;
    int width, height;
  };
  std::vector<ImageRequest> ImageRequests() const;
  std::optional<SystemError> image_error;

 private:
  struct Registration;
  mutable std::mutex mutex_;
  std::vector<Display> displays_;
  uint32_t main_id_ = 0;
  bool content_fails_ = false;
  std::optional<SystemError> content_error_;
  bool refuse_reconfiguration_ = false;
  int content_requests_ = 0;
  std::vector<std::shared_ptr<FakeCaptureStream>> streams_;
  std::vector<ImageRequest> image_requests_;
  std::shared_ptr<std::vector<std::pair<int, std::function<void()>>>> callbacks_ =
      std::make_shared<std::vector<std::pair<int, std::function<void()>>>>();
  int next_registration_ = 0;
};

}  // namespace trd::platform::screen
