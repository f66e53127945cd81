#include "daemon/support/crash_reports.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "daemon/host/interop/failure.h"

namespace trd::daemon::support {

namespace {

// A report that vanished while it was listed: earlier than any window.
constexpr UtcTime kVanished = UtcTime::min();

std::string Join(const std::string& folder, std::string_view name) {
  std::string path = folder;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

std::string_view FileNameOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The folder `levels` up from `path` ("/" at the top).
std::string Up(std::string path, int levels) {
  for (int i = 0; i < levels; ++i) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    path = slash == 0 ? std::string("/") : path.substr(0, slash);
  }
  return path;
}

bool IsSymbolicLink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

UtcTime ModificationOf(const struct stat& st) {
  return UtcTime(std::chrono::duration_cast<UtcTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

bool NewerFirst(const CrashReportFile& a, const CrashReportFile& b) {
  return a.Modified > b.Modified;
}

std::vector<CrashReportFile> RecentNewestFirst(const std::vector<CrashReportFile>& reports,
                                               UtcTime now) {
  std::vector<CrashReportFile> recent;
  for (const CrashReportFile& r : reports) {
    if (MacCrashReports::Recent(r, now)) recent.push_back(r);
  }
  std::stable_sort(recent.begin(), recent.end(), NewerFirst);
  return recent;
}

void ListFolder(const std::string& folder, std::optional<int32_t> limit,
                CrashReportListing& listing) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  // Besides root, only the account whose home holds the folder may own its reports; the
  // system's folder is root's alone.
  uint32_t allowed = 0;
  struct stat home {};
  if (::stat(Up(folder, 3).c_str(), &home) == 0) allowed = home.st_uid;
  int32_t count = 0;
  while (dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (entry->d_type == DT_DIR || !name.starts_with(MacCrashReports::kPrefix)) continue;
    if (!MacCrashReports::IsReport(name)) continue;
    if (limit && ++count > *limit) {
      listing.Truncated = true;
      break;
    }
    struct stat st {};
    const std::string path = Join(folder, name);
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      listing.Files.push_back(CrashReportFile{path, kVanished, allowed});
      continue;
    }
    if (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)) continue;
    if ((st.st_uid != allowed && st.st_uid != 0) || st.st_nlink != 1) continue;
    listing.Files.push_back(CrashReportFile{path, ModificationOf(st), allowed});
  }
  ::closedir(dir);
}

}  // namespace

void CrashSummary::WriteTo(::tovanremotedesktop::ipc::v1::StatusResponse& status,
                           const std::optional<CrashSummary>& summary) {
  if (!summary) return;
  status.set_crash_reports_counted(true);
  status.set_crash_reports_incomplete(summary->Incomplete);
  status.set_crash_reports(static_cast<uint32_t>(std::max(summary->Count, 0)));
  if (summary->LatestProcess && summary->LatestAt) {
    status.set_latest_crash_process(*summary->LatestProcess);
    status.set_latest_crash_unix_seconds(
        std::chrono::floor<std::chrono::seconds>(summary->LatestAt->time_since_epoch()).count());
  }
}

bool MacCrashReports::IsReport(std::string_view file_name) {
  return file_name.size() >= kPrefix.size() && file_name.starts_with(kPrefix) &&
         (file_name.ends_with(".ips") || file_name.ends_with(".crash"));
}

bool MacCrashReports::Recent(const CrashReportFile& report, UtcTime now) {
  if (!IsReport(FileNameOf(report.Path))) return false;
  return report.Modified >= now - kWindowBack && report.Modified <= now + kWindowAhead;
}

std::vector<CrashReportFile> MacCrashReports::Choose(const std::vector<CrashReportFile>& reports,
                                                     UtcTime now) {
  std::vector<CrashReportFile> chosen = RecentNewestFirst(reports, now);
  if (chosen.size() > kChosen) chosen.resize(kChosen);
  return chosen;
}

CrashSummary MacCrashReports::Summarize(const std::vector<CrashReportFile>& reports, UtcTime now) {
  const std::vector<CrashReportFile> recent = RecentNewestFirst(reports, now);
  if (recent.empty()) return CrashSummary{};
  return CrashSummary{static_cast<int32_t>(recent.size()),
                      ProcessOf(FileNameOf(recent.front().Path)), recent.front().Modified, false};
}

std::string MacCrashReports::ProcessOf(std::string_view file_name) {
  size_t n = 0;
  while (n < file_name.size()) {
    const char c = file_name[n];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) break;
    ++n;
  }
  return std::string(file_name.substr(0, n));
}

std::string MacCrashReports::EntryName(int index, std::string_view file) {
  if (index < 0) throw host::interop::ArgumentOutOfRangeException("index");
  const std::string_view name = FileNameOf(file);
  std::string process = ProcessOf(name);
  for (char& c : process) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const size_t dot = name.rfind('.');
  char position[16];
  std::snprintf(position, sizeof position, "%02d", index + 1);
  return "crashes/" + std::string(position) + "-" + process +
         std::string(dot == std::string_view::npos ? std::string_view() : name.substr(dot));
}

namespace SupportSystem {

std::vector<std::string> CrashFolders(const std::optional<SupportInvoker>& invoker,
                                      const std::string& users_folder) {
  std::vector<std::string> homes;
  if (DIR* dir = ::opendir(users_folder.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = Join(users_folder, name);
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) homes.push_back(path);
    }
    ::closedir(dir);
  }
  std::sort(homes.begin(), homes.end());
  if (invoker) homes.push_back(invoker->Home);
  std::vector<std::string> folders{std::string(MacCrashReports::kSystemFolder)};
  std::vector<std::string> seen;
  for (const std::string& home : homes) {
    std::string folder = Join(Join(Join(home, "Library"), "Logs"), "DiagnosticReports");
    if (std::find(seen.begin(), seen.end(), folder) != seen.end()) continue;
    seen.push_back(folder);
    folders.push_back(std::move(folder));
  }
  return folders;
}

bool ThroughALink(const std::string& folder) {
  std::string path = folder;
  for (int level = 0; level < 3; ++level) {
    if (IsSymbolicLink(path)) return true;
    const std::string up = Up(path, 1);
    if (up == path || up == ".") break;
    path = up;
  }
  return false;
}

CrashReportListing CrashReportFiles(const std::vector<std::string>& folders,
                                    std::optional<int32_t> limit) {
  CrashReportListing listing;
  for (const std::string& folder : folders) {
    if (ThroughALink(folder)) continue;
    ListFolder(folder, limit, listing);
  }
  return listing;
}

}  // namespace SupportSystem

}  // namespace trd::daemon::support
