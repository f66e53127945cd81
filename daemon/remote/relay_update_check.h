// The daemon's update check as the relay's readiness reports read it: installing while the
// updater has been started for a named version and is awaited, and a wait for the next change.
#pragma once

#include <memory>

#include "daemon/remote/relay_client.h"
#include "daemon/update/update_check_state.h"

namespace trd::daemon::remote {

class RelayUpdateCheck final : public IUpdateCheckState {
 public:
  explicit RelayUpdateCheck(std::shared_ptr<update::UpdateCheckState> state);

  std::optional<Snapshot> Current() const override;
  boost::asio::awaitable<void> WaitForChangeAsync(uint64_t token,
                                                  base::CancellationToken cancel) override;

 private:
  std::shared_ptr<update::UpdateCheckState> state_;
};

}  // namespace trd::daemon::remote
