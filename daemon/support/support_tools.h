// The support file's runs of system tools and its reading of the system log.
//
// A tool runs through the one runner of platform/process (no shell, standard input closed,
// both outputs read side by side, killed and reaped at its limit, its outputs waited for a
// bounded time after it exited). The system log is the indicator's journal entries of the last
// 14 days, read with journalctl line by line into a ring of the latest 50,000 lines, for at
// most 60 seconds.
//
// Also here: the fixed settings (the two limits and the log files the support file reads), and
// the gathering of the machine's names and search domains for the masking.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/cancellation.h"
#include "daemon/support/support_bundle.h"

namespace trd::daemon::support {

struct ToolOutput {
  std::optional<int32_t> ExitCode;  // none: didn't start, or stopped at the limit
  std::string Output;
  std::string Errors;
  friend bool operator==(const ToolOutput&, const ToolOutput&) = default;
};

// The latest lines of the system log, at most `kCapacity`.
class MacUnifiedLogLines {
 public:
  static constexpr size_t kCapacity = 50'000;
  static constexpr std::string_view kHeader =
      "[Only the latest lines of the unified log are included.]\n";

  void Add(std::string line);
  // The header when a line was dropped, then every kept line with a line feed.
  std::string Text() const;
  size_t Count() const { return lines_.size(); }

 private:
  std::deque<std::string> lines_;
  bool dropped_ = false;
};

struct MacUnifiedLog {
  static constexpr std::string_view kIndicator = "TovanRemoteDesktopIndicator";
  // journalctl's arguments for the indicator of the install in `install_directory` (the
  // bundle's "Contents" folder, whose "MacOS" holds the programs, or the programs' own
  // folder): its entries of the last 14 days, information and above, one per line. An empty
  // folder is an argument error ("installDirectory").
  static std::vector<std::string> ArgumentsFor(std::string_view install_directory);
};

namespace SupportSystem {

inline constexpr std::chrono::seconds ToolLimit{10};
inline constexpr std::chrono::seconds UnifiedLogLimit{60};
// The system log's reader (the stand-in for the system's "log show").
inline constexpr std::string_view kLogTool = "/usr/bin/journalctl";
// The tool that names the machine and its search domains; the build names the stand-in's
// path.
std::string_view ScutilPath();

// The log files the support file reads the end of, in entry order.
const std::vector<std::string>& LogFiles();

// Runs the tool within `limit` through the system's one tool runner; ends cancelled when
// `cancel` fires. A tool that didn't start or was stopped at the limit gives no exit code and
// empty texts; one ended by a signal gives 128 + the signal. The texts are made valid UTF-8.
boost::asio::awaitable<ToolOutput> RunAsync(std::string tool, std::vector<std::string> arguments,
                                            std::chrono::steady_clock::duration limit,
                                            base::CancellationToken cancel);

// The "unified.txt" entry for the running install (`install_directory`).
boost::asio::awaitable<std::string> UnifiedLogAsync(std::string install_directory,
                                                    base::CancellationToken cancel);
boost::asio::awaitable<std::string> UnifiedLogAsync(std::string tool,
                                                    std::vector<std::string> arguments,
                                                    std::chrono::steady_clock::duration limit,
                                                    base::CancellationToken cancel);

// The machine's names: the host name cut at its first ".", the whole host name, then the
// computer name and the local host name of the naming tool (each only when it exited 0).
boost::asio::awaitable<std::vector<std::string>> ComputerNamesAsync(base::CancellationToken cancel,
                                                                    std::string tool = {});
// The search domains of the naming tool's resolver listing; none when it failed.
boost::asio::awaitable<std::vector<std::string>> DomainNamesAsync(base::CancellationToken cancel,
                                                                  std::string tool = {});
// The masking of one support file: the names, then the domains, one after the other.
boost::asio::awaitable<std::shared_ptr<SupportMasking>> MaskingAsync(base::CancellationToken cancel,
                                                                     std::string tool = {});

}  // namespace SupportSystem

}  // namespace trd::daemon::support
