#pragma once

// The value types and interfaces through which the capture side and the
// encode side of the agent meet without knowing each other.

#include <cstdint>
#include <functional>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/screen/pixel_buffer.h"

namespace trd::agent::capture {

using PixelBufferRef = platform::screen::PixelBufferRef;

// One captured picture of the display. The frame holds a reference to its
// pixel buffer for as long as it lives.
struct CapturedFrame {
  PixelBufferRef pixelBuffer;
  // The presentation time on the host clock (CLOCK_MONOTONIC), microseconds.
  uint64_t hostTimeMicros = 0;
};

// One encoded access unit: NAL units in Annex B form; empty when the encoder
// could not produce a usable unit for the frame.
struct EncodedAccessUnit {
  std::vector<uint8_t> annexB;
  uint64_t captureTimeMicros = 0;
  friend bool operator==(const EncodedAccessUnit&, const EncodedAccessUnit&) = default;
};

// Completion of an asynchronous operation that may fail: an empty code is
// success.
using Completion = std::function<void(std::error_code)>;

class FrameSource {
 public:
  using OnFrame = std::function<void(CapturedFrame)>;
  // Called at most once, when the source stops by itself, with the error that
  // stopped it (an empty code: no error).
  using OnStop = std::function<void(std::optional<std::error_code>)>;

  virtual ~FrameSource() = default;
  // Starts delivering frames at no more than `frameRate`; `done` reports the
  // outcome of the start. Callbacks may come from any thread.
  virtual void start(int64_t frameRate, OnFrame onFrame, OnStop onStop, Completion done) = 0;
  virtual void setFrameRate(int64_t frameRate) = 0;
  // Stops delivery and drops the run's callbacks; a frame already being
  // handed over may still arrive.
  virtual void stop() = 0;
};

class H264Encoding {
 public:
  using OnOutput = std::function<void(EncodedAccessUnit)>;
  virtual ~H264Encoding() = default;
  // Submits a frame; throws when it can't (also after invalidate). A
  // submitted frame yields at most one onOutput call, on the encoder's thread.
  virtual void encode(const CapturedFrame& frame, bool forceKeyframe, OnOutput onOutput) = 0;
  virtual bool setBitrate(uint32_t bitsPerSecond) = 0;
  // Completes the frames in flight and ends the session; a second call does nothing.
  virtual void invalidate() = 0;
};

}  // namespace trd::agent::capture
