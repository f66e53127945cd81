#include "agent/shared/helper_health_state.h"

namespace trd::agent::shared {

void HealthReporting::change(const std::vector<std::pair<HelperFault, std::string>>& setting,
                             const std::vector<std::string>& clearing) {
  for (const auto& [fault, reporter] : setting) set(fault, reporter);
  for (const auto& reporter : clearing) clear(reporter);
}

std::vector<HelperFault> HelperHealthState::FaultsLocked() const {
  std::set<HelperFault> all;
  for (const auto& [name, faults] : reported_) all.insert(faults.begin(), faults.end());
  return {all.begin(), all.end()};
}

std::vector<HelperFault> HelperHealthState::faults() const {
  std::lock_guard guard(lock_);
  return FaultsLocked();
}

template <class Apply>
void HelperHealthState::Change(Apply apply) {
  std::lock_guard guard(lock_);
  const std::vector<HelperFault> before = FaultsLocked();
  apply();
  const std::vector<HelperFault> after = FaultsLocked();
  if (before == after) return;
  for (const auto& [name, observer] : observers_) observer(after);
}

void HelperHealthState::set(HelperFault fault, const std::string& by) {
  Change([&] { reported_[by].insert(fault); });
}

void HelperHealthState::clear(const std::string& reporter) {
  Change([&] { reported_.erase(reporter); });
}

void HelperHealthState::change(const std::vector<std::pair<HelperFault, std::string>>& setting,
                               const std::vector<std::string>& clearing) {
  Change([&] {
    for (const auto& [fault, reporter] : setting) reported_[reporter].insert(fault);
    for (const auto& reporter : clearing) reported_.erase(reporter);
  });
}

void HelperHealthState::observe(const std::string& name, Observer callback) {
  std::lock_guard guard(lock_);
  observers_[name] = std::move(callback);
}

}  // namespace trd::agent::shared
