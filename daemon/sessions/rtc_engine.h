#pragma once

namespace trd::daemon::sessions {

// The media engine, bound once per process before the first peer connection.
// Binding initialises the engine and checks that every element a session needs
// is present; a missing one fails with RtcEngineUnavailable.
class RtcEngine {
 public:
  static void Bind();
  static bool IsBound();
};

}  // namespace trd::daemon::sessions
