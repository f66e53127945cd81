// What the daemon does with the indicator menu's three requests: Download Support File (at
// most one at a time and once a minute, sent back in parts of at most 1 MiB), Uninstall (only
// with an administrator's authorization of the uninstall right; a refusal answered without a
// new check for 1 s and logged at most once a minute) and Check for Updates (what the menu
// shows of the update check, and its requests).
//
// The daemon keeps one `IndicatorMenu` for every indicator connection in turn, so a
// reconnecting indicator can't get around the spacing; each connection binds it to its
// sign-in's account with `For`. One lock guards its state; the slow work (making the file,
// checking the authorization, starting the uninstall) runs outside it.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "Ipc/local_ipc.pb.h"
#include "base/cancellation.h"
#include "base/task.h"
#include "daemon/host/clock.h"
#include "daemon/ipc/indicator_menu_log.h"
#include "daemon/support/audit_trail.h"
#include "daemon/support/support_file_made.h"
#include "daemon/update/update_check_state.h"

namespace trd::daemon::ipc {

namespace pb = ::tovanremotedesktop::ipc::v1;

using SupportFileMade = support::SupportFileMade;

// How one support file's sending ended: sent, not made, or cut short (the connection ended or
// a write failed).
enum class SupportFileEnd : int32_t { Sent = 0, NotMade = 1, Interrupted = 2 };

using SupportFileMaking = base::Task<std::optional<SupportFileMade>>;

// The start of the product's uninstall: the daemon's own executable, detached, with the verb
// `uninstall` and the flag `--reset-grants`.
class IMenuUninstall {
 public:
  struct Started {
    std::string OutputPath;
    base::Task<> Ended;  // completes when the started process has ended
  };
  virtual ~IMenuUninstall() = default;
  // An `host::interop::IoException` when it can't be started.
  virtual Started Start() = 0;
};

class IndicatorMenu;

// The menu bound to one indicator's sign-in.
struct IndicatorMenuRequests {
  std::shared_ptr<IndicatorMenu> Menu;
  std::string AccountSid;
};

class IndicatorMenu : public std::enable_shared_from_this<IndicatorMenu> {
 public:
  static constexpr std::chrono::seconds kSupportFileSpacing{60};
  static constexpr std::chrono::seconds kRefusalQuiet{1};
  static constexpr std::chrono::seconds kRefusalLogSpacing{60};
  static constexpr size_t kPartBytes = 1'048'576;

  using MakeSupportFile = std::function<boost::asio::awaitable<std::optional<SupportFileMade>>(
      base::CancellationToken)>;
  // Whether the 32 bytes prove an administrator's authorization of the uninstall right.
  using Authorizes = std::function<bool(std::span<const uint8_t> authorization)>;

  // All but the audit trail are required ("makeSupportFile", "authorizes", "uninstall", "log",
  // "time"). The support file is made, and the uninstall watched, on `executor`.
  IndicatorMenu(boost::asio::any_io_executor executor, MakeSupportFile make_support_file,
                Authorizes authorizes, std::shared_ptr<IMenuUninstall> uninstall,
                std::shared_ptr<support::IAuditTrail> audit,
                std::shared_ptr<const IIndicatorMenuLog> log,
                std::shared_ptr<const host::IClock> time);

  // An empty account is an argument error ("accountSid").
  IndicatorMenuRequests For(std::string account);

  // The making of a support file, started now; none while one is made or within 60 s of the
  // last start.
  std::optional<SupportFileMaking> TryMakeSupportFile(base::CancellationToken cancel);
  // How the sending of the last one ended; a cut-short one gives its start back, so the next
  // request may start at once. A failure is logged.
  void SupportFileEnded(SupportFileEnd how, std::exception_ptr error);

  pb::UninstallOutcome Uninstall(std::span<const uint8_t> authorization,
                                 const std::string& account);

 private:
  boost::asio::awaitable<void> WatchUninstallAsync(std::string output, base::Task<> ended);

  boost::asio::any_io_executor executor_;
  MakeSupportFile make_support_file_;
  Authorizes authorizes_;
  std::shared_ptr<IMenuUninstall> uninstall_;
  std::shared_ptr<support::IAuditTrail> audit_;
  std::shared_ptr<const IIndicatorMenuLog> log_;
  std::shared_ptr<const host::IClock> time_;

  std::mutex mutex_;
  bool support_file_running_ = false;
  std::optional<host::IClock::Monotonic> last_support_file_start_;
  std::optional<host::IClock::Monotonic> start_before_;
  bool uninstall_started_ = false;
  std::optional<host::IClock::Monotonic> last_refusal_;
  std::optional<host::IClock::Monotonic> last_refusal_logged_;
};

// The update check as the menu shows it, and its Check for Updates.
class IndicatorUpdates {
 public:
  // Both are required ("state", "onRequested").
  IndicatorUpdates(std::shared_ptr<update::UpdateCheckState> state,
                   std::function<void()> on_requested);

  // A check now, accepted only while the check loop waits for its next one; `on_requested`
  // runs only then.
  bool Request();
  const std::shared_ptr<update::UpdateCheckState>& State() const { return state_; }

  static pb::IndicatorUpdateState For(const update::UpdateCheckSnapshot& snapshot);
  // What the last result shows while the loop waits.
  static pb::IndicatorUpdateState Outcome(int32_t last_result);

 private:
  std::shared_ptr<update::UpdateCheckState> state_;
  std::function<void()> on_requested_;
};

}  // namespace trd::daemon::ipc
