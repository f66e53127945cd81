#include "daemon/update/updater_copy.h"

#include "daemon/host/interop/failure.h"
#include "daemon/update/firmware_query.h"
#include "daemon/update/pkg_inspection.h"
#include "daemon/update/updater_build.h"

namespace trd::daemon::update {

using host::interop::ArgumentException;
using host::interop::IoException;

namespace {

std::string Describe(const ToolOutput& output) {
  return output.ExitCode ? std::to_string(*output.ExitCode) : "no code: it didn't finish";
}

}  // namespace

std::string_view UpdaterCopy::DaemonRequirement() { return updater_build::kDaemonRequirement; }

UpdaterCopy::UpdaterCopy(std::shared_ptr<const UpdateFolder> folder, std::string installed,
                         ToolRunner run)
    : folder_(std::move(folder)), installed_(std::move(installed)), run_(std::move(run)) {
  if (!folder_) throw ArgumentException("folder");
  if (installed_.empty()) throw ArgumentException("installed");
  if (!run_) throw ArgumentException("run");
}

std::string UpdaterCopy::Path() const { return folder_->PathOf(UpdateFolder::kUpdaterApp); }

std::string UpdaterCopy::Make() const {
  folder_->EnsureFolder();
  const std::string copy = Path();
  if (!PkgInspection::Removed(copy)) throw IoException(copy + " couldn't be removed.");
  const ToolOutput copied = run_(TRD_DITTO_PATH, {"--noacl", "--noqtn", installed_, copy});
  if (!copied.Succeeded()) {
    PkgInspection::Removed(copy);
    throw IoException(installed_ + " couldn't be copied to " + copy + " (ditto exited " +
                      Describe(copied) + ").");
  }
  const ToolOutput verified =
      run_(TRD_CODESIGN_VERIFY_PATH,
           {"--verify", "--strict", "-R", "=" + std::string(DaemonRequirement()), copy});
  if (!verified.Succeeded()) {
    PkgInspection::Removed(copy);
    throw IoException("The copy of " + installed_ +
                      " isn't the team's signed daemon (codesign exited " + Describe(verified) +
                      ").");
  }
  return copy + "/" + std::string(kProgram);
}

std::optional<host::AgentVersion> UpdaterCopy::VersionOf(const std::string& bundle,
                                                         const ToolRunner& run) {
  if (bundle.empty()) throw ArgumentException("bundle");
  ToolOutput output = run(TRD_PLUTIL_PATH, {"-extract", "CFBundleShortVersionString", "raw", "-o",
                                            "-", bundle + "/Contents/Info.plist"});
  if (!output.Succeeded()) return std::nullopt;
  while (!output.Text.empty() && output.Text.back() == '\n') output.Text.pop_back();
  return FirmwareAnswer::TryParseVersion(output.Text);
}

}  // namespace trd::daemon::update
