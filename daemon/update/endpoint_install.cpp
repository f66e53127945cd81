#include "daemon/update/endpoint_install.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>

#include <algorithm>

#include "daemon/host/interop/failure.h"
#include "daemon/host/interop/lib_system.h"

namespace trd::daemon::update {

using host::interop::LibSystem;

std::string_view LogName(EndpointPresence presence) {
  switch (presence) {
    case EndpointPresence::Present:
      return "Present";
    case EndpointPresence::Absent:
      return "Absent";
    case EndpointPresence::Unknown:
      return "Unknown";
  }
  return "Unknown";
}

std::vector<uint32_t> EndpointInstall::DefaultGroups() {
  std::vector<uint32_t> groups{0};
  struct group entry {};
  struct group* found = nullptr;
  char buffer[4096];
  if (::getgrnam_r("sudo", &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
    groups.push_back(found->gr_gid);
  }
  return groups;
}

EndpointPresence EndpointInstall::Look(const Where& where) {
  host::interop::Opened folder = LibSystem::Open(where.folder, LibSystem::kDirectoryFlags);
  if (!folder) return EndpointPresence::Unknown;

  const host::interop::FileEntry entry = LibSystem::EntryOf(folder.fd);
  const bool group_may_write = (entry.mode & S_IWGRP) != 0;
  const bool trusted = entry.owner == where.owner && (entry.mode & S_IWOTH) == 0 &&
                       (!group_may_write || std::find(where.groups.begin(), where.groups.end(),
                                                      entry.group) != where.groups.end()) &&
                       !LibSystem::AccessControlListAllows(folder.fd);
  if (!trusted) return EndpointPresence::Unknown;

  std::optional<host::interop::FileEntry> app = LibSystem::EntryAt(folder.fd, std::string(kApp));
  if (!app) return EndpointPresence::Absent;
  if (app->kind != host::interop::FileKind::Directory) return EndpointPresence::Unknown;

  const std::string plist = where.folder + "/" + std::string(kApp) + "/Contents/Info.plist";
  const ToolOutput output =
      where.run(where.plutil, {"-extract", "CFBundleIdentifier", "raw", "-o", "-", plist});
  if (!output.Succeeded()) return EndpointPresence::Unknown;
  std::string_view identifier = output.Text;
  while (!identifier.empty() && identifier.front() == '\n') identifier.remove_prefix(1);
  while (!identifier.empty() && identifier.back() == '\n') identifier.remove_suffix(1);
  return identifier == kBundleIdentifier ? EndpointPresence::Present : EndpointPresence::Unknown;
}

EndpointRemovalStep EndpointRemoval::Look(EndpointPresence presence,
                                          const std::function<bool()>& hold_sessions) {
  if (presence == EndpointPresence::Present) {
    missing_ = 0;
    if (seen_) return EndpointRemovalStep::Nothing;
    seen_ = true;
    return EndpointRemovalStep::FirstSeen;
  }
  if (presence == EndpointPresence::Absent && seen_) {
    missing_ = std::min(missing_ + 1, kMissingLooks);
    if (missing_ == kMissingLooks && hold_sessions()) return EndpointRemovalStep::Remove;
    return EndpointRemovalStep::Nothing;
  }
  missing_ = 0;
  return EndpointRemovalStep::Nothing;
}

}  // namespace trd::daemon::update
