#pragma once

#include <string_view>

namespace trd::daemon::sessions {

enum class RtcLogLevel { Debug, Information, Warning, Error };

// Where the WebRTC wrapper reports what the engine says (bus errors and
// warnings, refused operations with the engine's own detail). The daemon binds
// it to its logger; calls come from engine threads and must not block long.
// The texts never hold SDP or candidate text.
class IRtcLog {
 public:
  virtual ~IRtcLog() = default;
  virtual void Write(RtcLogLevel level, std::string_view text) = 0;
};

// Drops everything; the default when no log is given.
class NullRtcLog final : public IRtcLog {
 public:
  void Write(RtcLogLevel, std::string_view) override {}
  static NullRtcLog& Instance();
};

}  // namespace trd::daemon::sessions
