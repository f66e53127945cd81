// The user-session agent: connects to the daemon first, then builds capture,
// input, desktop tracking and video around the connection, and ends the
// process in order when the connection ends or SIGTERM arrives.
#pragma once

namespace trd::agent::app {

// Builds and starts everything, or ends the process when the connection
// doesn't come up. Returns once the session runs.
void runUserSession();

}  // namespace trd::agent::app
