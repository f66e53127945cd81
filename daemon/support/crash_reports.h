// Crash reports of this system's programs (names beginning "TovanRemoteDesktop", ending ".ips"
// or ".crash"), in the system's report folder and each account's: listed without following a
// link at any of the folder's last three levels, counted for the status every minute, and the
// 20 newest of the last 14 days read into the support file.
//
// A report is listed only when the account whose home holds it (root, for the system's
// folder) or root owns it and it has a single link, so that a link made in an account's own
// folder to a file of somebody else never brings that file's content in; the same holds when
// the report is opened to be read.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Ipc/local_ipc.pb.h"
#include "daemon/support/support_summary.h"

namespace trd::daemon::support {

struct CrashReportFile {
  std::string Path;
  UtcTime Modified;
  uint32_t AllowedOwner = 0;  // besides root
  friend bool operator==(const CrashReportFile&, const CrashReportFile&) = default;
};

struct CrashReportListing {
  std::vector<CrashReportFile> Files;  // in listing order
  bool Truncated = false;              // a folder held more reports than the limit
  friend bool operator==(const CrashReportListing&, const CrashReportListing&) = default;
};

struct CrashSummary {
  int32_t Count = 0;
  std::optional<std::string> LatestProcess;
  std::optional<UtcTime> LatestAt;
  bool Incomplete = false;
  friend bool operator==(const CrashSummary&, const CrashSummary&) = default;

  // The status fields: counted, incomplete, the count, and the latest process and time when
  // both are known. Without a summary nothing is set.
  static void WriteTo(::tovanremotedesktop::ipc::v1::StatusResponse& status,
                      const std::optional<CrashSummary>& summary);
};

struct MacCrashReports {
  static constexpr std::string_view kPrefix = "TovanRemoteDesktop";
  static constexpr std::string_view kSystemFolder = "/Library/Logs/DiagnosticReports";
  static constexpr std::chrono::hours kWindowBack{24 * 14};
  static constexpr std::chrono::hours kWindowAhead{1};
  static constexpr size_t kChosen = 20;
  static constexpr int32_t kListingLimit = 1000;

  static bool IsReport(std::string_view file_name);
  static bool Recent(const CrashReportFile& report, UtcTime now);
  // The recent reports, newest first (ties keep their order), at most 20.
  static std::vector<CrashReportFile> Choose(const std::vector<CrashReportFile>& reports,
                                             UtcTime now);
  static CrashSummary Summarize(const std::vector<CrashReportFile>& reports, UtcTime now);
  // The leading run of ASCII letters and digits.
  static std::string ProcessOf(std::string_view file_name);
  // "crashes/01-tovanremotedesktophelper.ips"; a negative index is out of range ("index").
  static std::string EntryName(int index, std::string_view file);
};

namespace SupportSystem {

// The system's folder, then "Library/Logs/DiagnosticReports" of each home folder under
// `users_folder` (links skipped, ordinal order) and of the invoker's, duplicates removed.
std::vector<std::string> CrashFolders(const std::optional<SupportInvoker>& invoker,
                                      const std::string& users_folder);
// The reports of the folders, at most `limit` counted per folder.
CrashReportListing CrashReportFiles(const std::vector<std::string>& folders,
                                    std::optional<int32_t> limit);
// Whether the folder, its parent or its grandparent exists and is a symbolic link.
bool ThroughALink(const std::string& folder);

}  // namespace SupportSystem

}  // namespace trd::daemon::support
