// The agent's health: the faults each reporter holds, and the sorted union of
// them that the daemon sees. Observers hear of every change of that union.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent/shared/agent_interfaces.h"
#include "agent/shared/message_model.h"

namespace trd::agent::shared {

class HelperHealthState final : public HealthReporting {
 public:
  using Observer = std::function<void(const std::vector<HelperFault>&)>;

  std::vector<HelperFault> faults() const;

  void set(HelperFault fault, const std::string& by) override;
  void clear(const std::string& reporter) override;
  // One atomic step: every pair is added, then every listed reporter removed;
  // observers are told at most once.
  void change(const std::vector<std::pair<HelperFault, std::string>>& setting,
              const std::vector<std::string>& clearing) override;

  // Registers `callback` under `name`, replacing one registered before. Observers
  // run with the state's lock held, on the changing thread: they must return
  // quickly and must not call back into this state.
  void observe(const std::string& name, Observer callback);

 private:
  std::vector<HelperFault> FaultsLocked() const;
  template <class Apply>
  void Change(Apply apply);

  mutable std::mutex lock_;
  std::map<std::string, std::set<HelperFault>> reported_;
  std::map<std::string, Observer> observers_;
};

}  // namespace trd::agent::shared
