#include "daemon/update/update_check_state.h"

namespace trd::daemon::update {

std::string_view LogName(UpdateCheckPhase phase) {
  switch (phase) {
    case UpdateCheckPhase::NotRunning:
      return "NotRunning";
    case UpdateCheckPhase::Waiting:
      return "Waiting";
    case UpdateCheckPhase::Requested:
      return "Requested";
    case UpdateCheckPhase::Checking:
      return "Checking";
    case UpdateCheckPhase::Downloading:
      return "Downloading";
    case UpdateCheckPhase::WaitingForIdle:
      return "WaitingForIdle";
  }
  return "NotRunning";
}

void UpdateCheckState::Changed() {
  ++state_.ChangeNumber;
  changes_.Notify();
}

void UpdateCheckState::Set(int32_t result, std::optional<host::AgentVersion> version) {
  std::lock_guard lock(mutex_);
  state_.LastResult = result;
  state_.Version = version;
  Changed();
}

void UpdateCheckState::Enter(UpdateCheckPhase phase) {
  std::lock_guard lock(mutex_);
  if (state_.Phase == phase) return;
  state_.Phase = phase;
  Changed();
}

bool UpdateCheckState::TryRequest() {
  std::lock_guard lock(mutex_);
  if (state_.Phase != UpdateCheckPhase::Waiting) return false;
  state_.Phase = UpdateCheckPhase::Requested;
  Changed();
  return true;
}

std::pair<int32_t, std::optional<host::AgentVersion>> UpdateCheckState::Current() const {
  std::lock_guard lock(mutex_);
  return {state_.LastResult, state_.Version};
}

UpdateCheckSnapshot UpdateCheckState::Snapshot() const {
  std::lock_guard lock(mutex_);
  return state_;
}

boost::asio::awaitable<void> UpdateCheckState::WaitForChangeAsync(int64_t change_number,
                                                                  base::CancellationToken cancel) {
  // Subscribed before the number is compared, so a change in between is a notice.
  base::ChangeSubscription subscription;
  {
    std::lock_guard lock(mutex_);
    if (state_.ChangeNumber != change_number) co_return;
    subscription = changes_.Subscribe();
  }
  co_await subscription.WaitAsync(std::move(cancel));
}

boost::asio::awaitable<void> UpdateCheckState::WaitForRequestAsync(base::CancellationToken cancel) {
  while (true) {
    const UpdateCheckSnapshot now = Snapshot();
    if (now.Phase == UpdateCheckPhase::Requested) co_return;
    co_await WaitForChangeAsync(now.ChangeNumber, cancel);
  }
}

}  // namespace trd::daemon::update
