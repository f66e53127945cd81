// How the update check has an offered installer brought into the updates folder as
// "incoming.pkg" (its size and digest confirmed as it streams in), opened for inspection
// under the updater lock, or thrown away after a rejection.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/cancellation.h"
#include "daemon/update/firmware_query.h"
#include "daemon/update/installer_trust.h"

namespace trd::daemon::update {

enum class DownloadOutcome : int32_t { Downloaded = 0, Failed = 1, HashMismatch = 2 };
std::string_view LogName(DownloadOutcome outcome);

// The outcome of one download, with a short problem text ("an updater is running",
// "HTTP 404", "not the SHA-256 offered", ...; none when downloaded).
struct DownloadResult {
  DownloadOutcome Outcome = DownloadOutcome::Downloaded;
  std::optional<std::string> Problem;
};

class IUpdateStaging {
 public:
  virtual ~IUpdateStaging() = default;
  // Whether another holder has the updater lock of the staging folder.
  virtual bool UpdaterRunning() = 0;
  // Brings the offered package to "incoming.pkg" (reusing one already there that matches).
  virtual boost::asio::awaitable<DownloadResult> DownloadAsync(UpdateOffer offer,
                                                               base::CancellationToken cancel) = 0;
  // "incoming.pkg" opened under the updater lock, which lasts until the file is released;
  // none when the lock is held elsewhere or there is no package.
  virtual std::unique_ptr<IInstallerFile> OpenIncoming() = 0;
  // Deletes "incoming.pkg" when the updater lock can be taken.
  virtual void DiscardIncoming() = 0;
};

}  // namespace trd::daemon::update
