// The sizes, counts and time limits that the agent and the indicator share with
// the daemon. Every program reads these same constants, so they are part of the
// protocol between the executables; nothing here is configurable at run time.
// Spans are whole nanoseconds and every one is a whole multiple of 0.1 s, so they
// compare and double exactly.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace tovanremotedesktop::ipc::v1 {
class ServiceToHelper;
}

namespace trd::ipc {

// The agent's connection to "helper.sock". `protocolVersion` also holds for the
// indicator's connection, and `firstMessageMaxBytes` for every channel.
struct IpcLimits {
  IpcLimits() = delete;
  static constexpr uint32_t protocolVersion = 1;
  static constexpr int64_t firstMessageMaxBytes = 64;
  static constexpr std::chrono::nanoseconds handshakeTimeout = std::chrono::seconds(5);
  static constexpr std::chrono::nanoseconds helperHealthInterval = std::chrono::seconds(2);
  static constexpr std::chrono::nanoseconds helperLivenessTimeout = std::chrono::seconds(10);
  static constexpr int64_t helperToServiceMaxBytes = 8'388'608;
  static constexpr int64_t serviceToHelperMaxBytes = 65'536;
};

// The indicator and its connection to "indicator.sock".
struct IndicatorLimits {
  IndicatorLimits() = delete;
  static constexpr std::string_view socketPath = "/var/db/com.qk.vrx.remote-desktop/indicator.sock";
  static constexpr int64_t maxBytes = 2'097'152;
  static constexpr int64_t maxLines = 3;
  static constexpr int64_t maxNameLength = 48;
  static constexpr std::chrono::nanoseconds stopBlock = std::chrono::seconds(300);
};

struct ClipboardLimits {
  ClipboardLimits() = delete;
  static constexpr int64_t maxUtf8Bytes = 1'048'576;
  // `text` is UTF-8, so its byte count is the measure.
  static constexpr bool fits(std::string_view text) {
    return static_cast<int64_t>(text.size()) <= maxUtf8Bytes;
  }
};

// The daemon's supervision of the agent; no agent code reads these.
struct HelperLimits {
  HelperLimits() = delete;
  static constexpr std::chrono::nanoseconds startTimeout = std::chrono::seconds(30);
  static constexpr std::chrono::nanoseconds exitGrace = std::chrono::seconds(5);
  static constexpr int64_t memoryLimitBytes = 1'073'741'824;
};

struct HelperOutboxLimits {
  HelperOutboxLimits() = delete;
  static constexpr int64_t capacity = 32;
  static constexpr int64_t frameCapacity = 4;
};

struct PendingInputLimits {
  PendingInputLimits() = delete;
  static constexpr int64_t capacity = 256;
};

// Viewer input carried to the agent: the daemon tests every input message
// against these before sending it, and the agent's decoder tests them again,
// both with `IsValid`.
struct InputLimits {
  InputLimits() = delete;
  static constexpr uint32_t maxPointerPosition = 65'535;
  static constexpr int32_t maxWheelDelta = 1'200;
  static constexpr uint8_t minScanCode = 1;
  static constexpr uint8_t maxScanCode = 127;
  // In UTF-16 code units.
  static constexpr int64_t maxTextLength = 4'096;

  // Whether the message is an input case with its values in range: a pointer
  // position within maxPointerPosition, a button 1 to 5, wheel deltas of at
  // most maxWheelDelta either way, a scan code minScanCode to maxScanCode, a
  // text of at most maxTextLength. Every other case is not valid input.
  static bool IsValid(const tovanremotedesktop::ipc::v1::ServiceToHelper& message);
};

struct VideoSettingsLimits {
  VideoSettingsLimits() = delete;
  static constexpr uint32_t minBitrateBps = 100'000;
  static constexpr uint32_t maxBitrateBps = 50'000'000;
  static constexpr uint32_t minFrameRate = 1;
  static constexpr uint32_t maxFrameRate = 60;
};

struct EncodedSizeLimits {
  EncodedSizeLimits() = delete;
  static constexpr int64_t maxWidth = 4'096;
  static constexpr int64_t maxHeight = 2'304;
  static constexpr int64_t minSide = 2;
  static constexpr int64_t maxStreamedLongSide = 1'920;
};

struct CaptureLimits {
  CaptureLimits() = delete;
  static constexpr std::chrono::nanoseconds desktopPoll = std::chrono::milliseconds(200);
  static constexpr std::chrono::nanoseconds frameWait = std::chrono::milliseconds(200);
  static constexpr std::chrono::nanoseconds encoderStall = std::chrono::seconds(2);
  static constexpr uint32_t selfTestBitrateBps = 2'000'000;
  static constexpr uint32_t selfTestFrameRate = 30;
  static constexpr std::chrono::nanoseconds firstRetry = std::chrono::milliseconds(100);
  static constexpr std::chrono::nanoseconds maxRetry = std::chrono::seconds(1);
  static constexpr std::chrono::nanoseconds faultAfter = std::chrono::seconds(5);
  static constexpr std::chrono::nanoseconds stopGrace = std::chrono::seconds(2);
};

}  // namespace trd::ipc
