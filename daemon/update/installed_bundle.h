// Where the installed system lives, and whether a running executable is it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace trd::daemon::update {

struct InstalledBundle {
  // The one bundle an update replaces.
  static constexpr std::string_view kPath =
      "/Library/Application Support/Quenlark/Tovan Remote Desktop/Tovan Remote Desktop.app";

  // The app bundle that holds an executable: its folder joined with "..", ".." ("/" when the
  // path has no folder), as a full path.
  static std::string BundleOf(const std::string& executable);
  // Whether both paths name the same file once every link is resolved: false when `a` can't
  // be resolved; an unresolvable `b` is unequal.
  static bool IsSame(const std::string& a, const std::string& b);
  // Whether `executable` (the running one's path, when known) lives in the installed bundle.
  static bool RunsFrom(const std::optional<std::string>& executable,
                       std::string_view installed = kPath);
};

}  // namespace trd::daemon::update
