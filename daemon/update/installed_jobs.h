// The product's jobs of the service manager, reached only through its command-line tool: the
// indicator jobs of the signed-in users, restarted after a close of remote access ended, and
// the login window processes the process list shows.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/update/system_tool.h"
#include "platform/launchd/launchctl.h"

namespace trd::daemon::update {

class InstalledJobs {
 public:
  static constexpr const char* kIndicatorLabel = platform::launchd::kIndicatorLabel;
  static constexpr const char* kDaemonTarget = "system/com.qk.vrx.remote-desktop.daemon";
  static constexpr const char* kDaemonPlist = platform::launchd::kDaemonPlist;
  static constexpr const char* kAgentLabel = platform::launchd::kAgentLabel;
  static constexpr const char* kAgentPlist = platform::launchd::kAgentPlist;

  struct Tools {
    std::string launchctl;  // empty: the build's service-manager tool
    std::string ps;         // empty: the build's process list
  };
  // (target, whether the tool that acted on it succeeded), in the order the jobs were handled.
  using JobResults = std::vector<std::pair<std::string, bool>>;
  struct LoginWindow {
    int32_t ProcessId = 0;
    uint32_t UserId = 0;
    friend bool operator==(const LoginWindow&, const LoginWindow&) = default;
  };

  // A missing runner is an argument error ("run").
  explicit InstalledJobs(ToolRunner run = DefaultRunner(), Tools tools = {});

  // For every signed-in user with a login window (user 0 left out, each user once) that
  // `closed` accepts: "print" of the user's indicator job, and when that job is loaded,
  // "kickstart -k" of it. A missing test is an argument error ("closed").
  JobResults RestartIndicators(const std::function<bool(uint32_t user_id)>& closed) const;

  // After an install: the daemon's job, and the login-window agent's job of each login window
  // of nobody signed in, each bootstrapped from its job file when "print" finds it unloaded;
  // one pair per job that was unloaded, with whether "bootstrap" succeeded.
  JobResults StartWhatIsNotLoaded() const;
  // "loginwindow/<pid>" for each login window process of user 0, in the process list's order.
  std::vector<std::string> LoginWindowDomains() const;

  // The login window processes of `ps -axo pid=,uid=,comm=`, in its order; none when it fails.
  std::vector<LoginWindow> LoginWindows() const;
  // The lines of that output that name the login window (the parser alone).
  static std::vector<LoginWindow> ParseLoginWindows(std::string_view ps_output);

  static ToolRunner DefaultRunner();

 private:
  ToolRunner run_;
  Tools tools_;
};

}  // namespace trd::daemon::update
