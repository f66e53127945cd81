// The updates folder's staging of an offered installer: `InstallerDownload` streams the offered
// package into a partial file within a time limit, counting its bytes and computing its
// SHA-256 on the way; `UpdateStaging` does that under the updater lock, reuses a matching
// "incoming.pkg", and opens it for inspection or throws it away.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "daemon/update/update_folder.h"
#include "daemon/update/update_http.h"
#include "daemon/update/update_staging.h"

namespace trd::daemon::update {

struct InstallerDownload {
  static constexpr std::chrono::minutes kTimeLimit{30};
  static constexpr size_t kBlockBytes = 81920;

  // Whether the file open as `existing` has exactly the offer's size and SHA-256 (read from its
  // current position). Read failures are `IoException`s.
  static boost::asio::awaitable<bool> IsOfferedAsync(int existing, UpdateOffer offer);
  // Downloads the offer into the file `open_partial` makes, within `limit`. The outcome and
  // its problem text; the caller's cancellation and other failures leave.
  // (Arguments by value: the coroutine outlives its caller's temporaries.)
  static boost::asio::awaitable<DownloadResult> FetchAsync(std::shared_ptr<UpdateHttp> http,
                                                           UpdateOffer offer,
                                                           std::function<int()> open_partial,
                                                           std::chrono::milliseconds limit,
                                                           base::CancellationToken cancel);
  // "not downloaded within <minutes> minutes".
  static std::string TimeLimitText(std::chrono::milliseconds limit);
};

class UpdateStaging final : public IUpdateStaging {
 public:
  // `ArgumentException`s "folder" and "http".
  UpdateStaging(std::shared_ptr<const UpdateFolder> folder, std::shared_ptr<UpdateHttp> http,
                InstallerPublisher publisher);

  bool UpdaterRunning() override;
  boost::asio::awaitable<DownloadResult> DownloadAsync(UpdateOffer offer,
                                                       base::CancellationToken cancel) override;
  std::unique_ptr<IInstallerFile> OpenIncoming() override;
  void DiscardIncoming() override;

 private:
  std::shared_ptr<const UpdateFolder> folder_;
  std::shared_ptr<UpdateHttp> http_;
  InstallerPublisher publisher_;
};

}  // namespace trd::daemon::update
