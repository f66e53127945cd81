// The updater copy: the installed app bundle copied to "updater.app" in the updates folder and
// verified against the daemon's own code-signing requirement, so that what runs as the
// updater is always the team's signed daemon. And the version an installed bundle carries.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "daemon/host/agent_version.h"
#include "daemon/update/installed_bundle.h"
#include "daemon/update/system_tool.h"
#include "daemon/update/update_folder.h"

namespace trd::daemon::update {

class UpdaterCopy {
 public:
  // The requirement the daemon's own signature satisfies (a build setting).
  static std::string_view DaemonRequirement();
  // The program inside a copy or bundle.
  static constexpr std::string_view kProgram = "Contents/MacOS/TovanRemoteDesktop";

  // `ArgumentException`s "folder", "installed" (also when empty) and "run".
  UpdaterCopy(std::shared_ptr<const UpdateFolder> folder,
              std::string installed = std::string(InstalledBundle::kPath),
              ToolRunner run = SystemTool::Runner());

  const std::string& Installed() const { return installed_; }
  // "updater.app" in the updates folder.
  std::string Path() const;
  // Makes the copy afresh and verifies it; the copy's program. An `IoException` with the
  // reason when it can't be made or isn't the team's signed daemon (the copy is removed).
  std::string Make() const;
  // The bundle's version, from its Info.plist's short version string in the release form
  // ("1.2.3" or "1.2.3+4"); none when it can't be read. An empty path is an
  // `ArgumentException` "bundle".
  static std::optional<host::AgentVersion> VersionOf(const std::string& bundle,
                                                     const ToolRunner& run = SystemTool::Runner());

 private:
  std::shared_ptr<const UpdateFolder> folder_;
  std::string installed_;
  ToolRunner run_;
};

}  // namespace trd::daemon::update
