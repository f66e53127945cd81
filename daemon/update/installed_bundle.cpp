#include "daemon/update/installed_bundle.h"

#include "daemon/host/interop/lib_system.h"

namespace trd::daemon::update {

std::string InstalledBundle::BundleOf(const std::string& executable) {
  const size_t slash = executable.find_last_of('/');
  std::string folder = executable.substr(0, slash == std::string::npos ? 0 : slash);
  if (folder.empty()) folder.push_back('/');
  if (folder.front() != '/') {
    std::optional<std::string> here = host::interop::LibSystem::Canonical(".");
    folder = here.value_or("") + "/" + folder;
  }
  return folder + (folder.back() == '/' ? "" : "/") + "../..";
}

bool InstalledBundle::IsSame(const std::string& a, const std::string& b) {
  std::optional<std::string> first = host::interop::LibSystem::Canonical(a);
  if (!first) return false;
  std::optional<std::string> second = host::interop::LibSystem::Canonical(b);
  return second && *first == *second;
}

bool InstalledBundle::RunsFrom(const std::optional<std::string>& executable,
                               std::string_view installed) {
  return executable && IsSame(BundleOf(*executable), std::string(installed));
}

}  // namespace trd::daemon::update
