// Where the service manager's command-line tool is. This system has none of its own, so the
// project ships a stand-in; its path is fixed when the project is built.
#pragma once

namespace trd::platform::launchd {

#ifndef TRD_LAUNCHCTL_PATH
#error "TRD_LAUNCHCTL_PATH is set by the build"
#endif
inline constexpr const char* kLaunchctlPath = TRD_LAUNCHCTL_PATH;

// The daemon, a job of the "system" domain, started again whenever it exits.
inline constexpr const char* kDaemonLabel = "com.qk.vrx.remote-desktop.daemon";
inline constexpr const char* kDaemonPlist =
    "/Library/LaunchDaemons/com.qk.vrx.remote-desktop.daemon.plist";
inline constexpr const char* kDaemonLog = "/var/log/com.qk.vrx.remote-desktop.daemon.log";

// The login window's agent job.
inline constexpr const char* kAgentLabel = "com.qk.vrx.remote-desktop.agent";
inline constexpr const char* kAgentPlist =
    "/Library/LaunchAgents/com.qk.vrx.remote-desktop.agent.plist";

// The console user's indicator, a job of each signed-in user's "gui/<uid>" domain.
inline constexpr const char* kIndicatorLabel = "com.qk.vrx.remote-desktop.indicator";
inline constexpr const char* kIndicatorPlist =
    "/Library/LaunchAgents/com.qk.vrx.remote-desktop.indicator.plist";

}  // namespace trd::platform::launchd
