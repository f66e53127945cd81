#include "agent/capture/system_power_assertion.h"

#include <fmt/format.h>

namespace trd::agent::capture {

namespace pw = platform::power;

namespace {
// One queue for the process, never torn down, so work queued by a destructor
// still runs.
const std::shared_ptr<base::SerialQueue>& PowerQueue() {
  static const auto* queue = new std::shared_ptr<base::SerialQueue>(
      std::make_shared<base::SerialQueue>("com.qk.vrx.remote-desktop.agent.power"));
  return *queue;
}
}  // namespace

SystemPowerAssertion::SystemPowerAssertion(std::shared_ptr<pw::PowerAssertions> assertions,
                                           shared::HelperLog& log)
    : create_([assertions]() -> std::variant<uint32_t, IOReturnError> {
        auto created = assertions->CreateWithName(pw::kPreventUserIdleDisplaySleep,
                                                  pw::kAssertionLevelOn, kAssertionName);
        if (auto* id = std::get_if<pw::AssertionId>(&created)) return *id;
        return IOReturnError{std::get<int32_t>(created)};
      }),
      releaseAssertion_([assertions](uint32_t id) { return assertions->Release(id); }),
      queue_(PowerQueue()),
      log_(log) {}

SystemPowerAssertion::~SystemPowerAssertion() {
  // Lets a held assertion go even though the object is gone; the work holds
  // what it needs, not the object.
  queue_->Post([held = held_, releaseAssertion = releaseAssertion_] {
    ReleaseWork(held, releaseAssertion);
  });
}

void SystemPowerAssertion::acquire() {
  queue_->Post([held = held_, create = create_, &log = log_] {
    std::unique_lock lock(held->mutex);
    if (held->id) return;
    auto created = create();
    if (auto* error = std::get_if<IOReturnError>(&created)) {
      lock.unlock();
      log.warning("Capture", fmt::format("The power assertion was not taken: {}.", error->code));
      return;
    }
    held->id = std::get<uint32_t>(created);
  });
}

void SystemPowerAssertion::release() {
  queue_->Post([held = held_, releaseAssertion = releaseAssertion_] {
    ReleaseWork(held, releaseAssertion);
  });
}

void SystemPowerAssertion::ReleaseWork(const std::shared_ptr<HeldAssertion>& held,
                                       const ReleaseAssertion& releaseAssertion) {
  std::optional<uint32_t> id;
  {
    std::lock_guard lock(held->mutex);
    id = held->id;
    held->id.reset();
  }
  if (id) releaseAssertion(*id);
}

}  // namespace trd::agent::capture
