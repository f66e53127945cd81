// The support file, made on two paths from one set of sources: the command line's verb, which
// writes the sealed file into a folder of the account that ran it through sudo (or its
// Desktop), and the indicator menu's request, which gets the sealed bytes in memory.
//
// The collection reads only what the sources name, in a fixed order: the summary, the status
// (first, and within 30 seconds), the end of each log file, the newest crash reports, the
// system log. The archive is masked and sealed (support_bundle.h, sealed_box.h). The verb's
// file is named, made, written and given away only through the open folder (support_interop.h):
// the folder is checked once, the file exists under its name from its exclusive creation on,
// and any failure or cancellation before it is complete removes it again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/cancellation.h"
#include "daemon/host/logging/logger.h"
#include "daemon/support/crash_reports.h"
#include "daemon/support/sealed_box.h"
#include "daemon/support/support_bundle.h"
#include "daemon/support/support_file_made.h"
#include "daemon/support/support_interop.h"
#include "daemon/support/support_summary.h"

namespace trd::daemon::support {

// The daemon's status as text with a code: 0 the status itself, any other why there is none.
struct StatusText {
  std::string Text;
  int32_t Code = 0;
  friend bool operator==(const StatusText&, const StatusText&) = default;
};

// What one support file is made from. Built afresh for each support file; the operations are
// shared and stateless.
struct SupportSources {
  bool IsRoot = false;
  std::optional<SupportInvoker> Invoker;
  std::function<MacSupportSummary(UtcTime collected)> Summary;
  std::function<boost::asio::awaitable<StatusText>(base::CancellationToken)> Status;
  std::vector<std::string> Logs;
  std::vector<std::string> CrashFolders;
  std::function<boost::asio::awaitable<std::string>(base::CancellationToken)> UnifiedLog;
  std::function<boost::asio::awaitable<std::shared_ptr<SupportMasking>>(base::CancellationToken)>
      Masking;
  std::function<std::unique_ptr<ISealedBox>()> NewBox;
  std::chrono::steady_clock::duration StatusTimeout = std::chrono::seconds(30);
  std::function<UtcTime()> Clock;
};

struct SupportFileTexts {
  static std::string NoFolder(const std::string& folder);
  static std::string NotWritten(const std::string& folder);
};

struct SupportFileCommand {
  static constexpr int32_t kLogBytes = 4'194'304;
  static constexpr int32_t kCrashReportBytes = 2'097'152;
  using Failed = std::function<void(std::exception_ptr error)>;

  // The verb's core: exit 0 written, 1 not written (the reason on `error`), 4 not root.
  static boost::asio::awaitable<int> RunAsync(std::optional<std::string> folder,
                                              std::shared_ptr<const SupportSources> sources,
                                              host::logging::TextWriter& output,
                                              host::logging::TextWriter& error,
                                              base::CancellationToken cancel);
  // The indicator's request: the file in memory, or none after `failed` was told why.
  static boost::asio::awaitable<std::optional<SupportFileMade>> MakeAsync(
      std::shared_ptr<const SupportSources> sources, Failed failed, base::CancellationToken cancel);

  // Collects, archives and seals into `output`.
  static boost::asio::awaitable<void> SealAsync(std::shared_ptr<const SupportSources> sources,
                                                const ISealedBox& box, IByteWriter& output,
                                                UtcTime collected, base::CancellationToken cancel);
  // The folder opened and checked to be the account's (root's without one), or none after the
  // reason was written to `error`.
  static std::optional<FileDescriptor> OpenFolder(const std::string& folder,
                                                  const std::optional<SupportInvoker>& invoker,
                                                  host::logging::TextWriter& error);

  static boost::asio::awaitable<std::vector<SupportBundleFile>> CollectAsync(
      std::shared_ptr<const SupportSources> sources, UtcTime collected,
      base::CancellationToken cancel);
  static boost::asio::awaitable<StatusText> StatusAsync(
      std::shared_ptr<const SupportSources> sources, base::CancellationToken cancel);
  // One entry per log file that exists, "logs/" and its name.
  static std::vector<SupportBundleFile> Logs(const std::vector<std::string>& paths);
  // The chosen crash reports as "crashes/NN-process.ext".
  static std::vector<SupportBundleFile> CrashReports(const std::vector<std::string>& folders,
                                                     UtcTime collected);
  // The entries of reports already chosen, by their positions.
  static std::vector<SupportBundleFile> CrashReports(const std::vector<CrashReportFile>& chosen);
  // The text of the file's last `limit` bytes (UTF-8, or the encoding of a byte-order mark
  // the bytes start with; malformed bytes become U+FFFD); none when the file isn't there; a
  // bracketed note when it can't be read. With `report`, the file must still be one its
  // account or root owns, with a single link.
  static std::optional<std::string> ReadEnd(const std::string& path, int32_t limit,
                                            const CrashReportFile* report = nullptr);
};

}  // namespace trd::daemon::support
