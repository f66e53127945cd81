#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace trd::daemon::sessions {

// Error of a failed call into the WebRTC engine. The message is
// "{call} failed: {description} ({code})." where the call names the engine
// operation that failed and the code is negative; a second form carries a
// message only.
class RtcException : public std::runtime_error {
 public:
  // Engine result codes.
  static constexpr int kInvalidArgument = -1;
  static constexpr int kRuntimeError = -2;
  static constexpr int kNotAvailable = -3;
  static constexpr int kBufferTooSmall = -4;

  RtcException(std::string_view call, int code);
  explicit RtcException(const std::string& message);

  int Code() const { return code_; }
  static std::string_view Describe(int code);

 private:
  int code_ = 0;
};

// The engine could not be bound (an element of the media engine is missing).
class RtcEngineUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace trd::daemon::sessions
