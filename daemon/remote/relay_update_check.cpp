#include "daemon/remote/relay_update_check.h"

#include <stdexcept>

#include "Ipc/local_ipc.pb.h"

namespace trd::daemon::remote {

namespace pb = ::tovanremotedesktop::ipc::v1;

RelayUpdateCheck::RelayUpdateCheck(std::shared_ptr<update::UpdateCheckState> state)
    : state_(std::move(state)) {
  if (!state_) throw std::invalid_argument("state");
}

std::optional<IUpdateCheckState::Snapshot> RelayUpdateCheck::Current() const {
  const update::UpdateCheckSnapshot now = state_->Snapshot();
  Snapshot snapshot;
  // The check sets "updating" once it has started the updater, and another result as soon as
  // the updater has ended; it waits for the updater in the waiting-for-idle phase.
  snapshot.Installing = now.Phase == update::UpdateCheckPhase::WaitingForIdle &&
                        now.LastResult == pb::UPDATE_CHECK_RESULT_UPDATING;
  snapshot.Version = now.Version;
  snapshot.ChangeToken = static_cast<uint64_t>(now.ChangeNumber);
  return snapshot;
}

boost::asio::awaitable<void> RelayUpdateCheck::WaitForChangeAsync(uint64_t token,
                                                                  base::CancellationToken cancel) {
  co_await state_->WaitForChangeAsync(static_cast<int64_t>(token), std::move(cancel));
}

}  // namespace trd::daemon::remote
