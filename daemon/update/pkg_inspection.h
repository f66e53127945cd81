// What an opened installer package is: its length and SHA-256 from the opened file itself, its
// signature as the package utility and the system's assessment judge it, and, for a valid
// signature of the expected publisher, the product version of its "Distribution" document.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "daemon/host/agent_version.h"
#include "daemon/update/installer_trust.h"
#include "daemon/update/pkg_file.h"
#include "daemon/update/system_tool.h"

namespace trd::daemon::update {

// Where the package tools are (build constants).
struct PackageTools {
  static const std::string& Pkgutil();
  static const std::string& Spctl();
};

struct PkgDistribution {
  static constexpr std::string_view kProductId = "com.qk.vrx.remote-desktop";
  // The version a "Distribution" document gives this product: "x.y.z" is x.y.z.0 and
  // "x.y.z+N" is x.y.z.N; none for anything else (Distribution::ProductVersion's refusals).
  static std::optional<host::AgentVersion> ProductVersion(std::string_view document);
};

struct PkgInspection {
  // The maker's publisher: its code-signing team id, compared ordinally.
  static InstallerPublisher MakersPublisher();

  // Runs the signature check and the assessment, digests the opened file and, when the
  // signature is valid and the publisher's, reads the product version through an expansion
  // in the scratch folder. Blocks its thread while the tools run. Only a failure to read the
  // opened file reaches the caller.
  static InstallerFacts Inspect(const PkgFile& pkg, const InstallerPublisher& publisher,
                                const ToolRunner& run = SystemTool::Runner());

  // The version read from the package expanded into "<scratch>/expanded" (removed again,
  // whatever happened); none when anything on the way fails.
  static std::optional<host::AgentVersion> ProductVersion(const std::string& pkg,
                                                          const std::string& scratch,
                                                          const ToolRunner& run);
  // Deletes what is at `path` (a link itself, never its target; a folder with all it holds);
  // true when nothing is there afterwards.
  static bool Removed(const std::string& path);
};

}  // namespace trd::daemon::update
