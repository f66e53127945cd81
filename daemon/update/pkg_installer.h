// The system installer run on a package with a time limit, every run's transcript appended to
// "installer.log" in the updates folder.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "daemon/update/update_folder.h"
#include "daemon/update/update_run.h"

namespace trd::daemon::update {

class PkgInstaller final : public IPkgInstaller {
 public:
  struct Command {
    std::string program;
    std::vector<std::string> arguments;
    std::string directory;
  };
  using MakeCommand = std::function<Command(const std::string& package)>;
  static constexpr std::chrono::seconds kOutputEndLimit{5};
  static constexpr std::chrono::seconds kKilledExitLimit{5};

  // A missing folder or command is an `ArgumentException` ("folder", "command").
  explicit PkgInstaller(std::shared_ptr<const UpdateFolder> folder, MakeCommand command = Default);

  // The installer of the build: "-pkg <package> -target /", working in "/".
  static Command Default(const std::string& package);

  // Runs the installer with its input closed and both outputs read side by side. Past `limit`
  // it is killed with every process it started. Never throws for the installer itself.
  InstallerResult Run(const std::string& package, std::chrono::milliseconds limit) override;

 private:
  InstallerResult RunInner(const Command& command, std::chrono::milliseconds limit,
                           std::string& transcript);
  void Append(const std::string& text) const;

  std::shared_ptr<const UpdateFolder> folder_;
  MakeCommand command_;
};

}  // namespace trd::daemon::update
