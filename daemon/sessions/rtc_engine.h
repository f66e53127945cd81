#pragma once

#include <string>

namespace trd::daemon::sessions {

// The media engine, bound once per process before the first peer connection.
// Binding initialises the engine and checks that every element a session needs
// is present; a missing one fails with RtcEngineUnavailable.
class RtcEngine {
 public:
  static void Bind();
  static bool IsBound();

  // From the first Bind on, the engine loads its plugins from the system's plugin folder only:
  // the plugin paths of the environment, the user's own plugin folders and a substitute
  // plugin scanner are ignored, and the plugin registry is kept at `registry_path`. Loads
  // nothing itself; call it before the first Bind.
  static void LoadOnlyFromTheSystem(std::string registry_path);
  // The system's plugin folder, fixed when the daemon is built.
  static const char* SystemPluginFolder();
};

}  // namespace trd::daemon::sessions
