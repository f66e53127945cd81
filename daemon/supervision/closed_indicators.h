// Starts the indicators of closed sign-ins again. An indicator exits when its own sign-in
// closes remote access, and the service manager doesn't start it again by itself; when that
// close later ends while the user is still signed in (the companion app's Reopen, or an
// enrollment that ends the close), the user's indicator job is kick-started in the background.
//
// Requests are gathered by account: one that arrives while another for the same account waits
// replaces it (only the newer requester hears back), and requests that arrive during a pass are
// served by the next pass of the same run. At most one background run exists at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "daemon/remote/console_users.h"
#include "daemon/update/installed_jobs.h"

namespace trd::daemon::supervision {

class ClosedIndicators : public std::enable_shared_from_this<ClosedIndicators> {
 public:
  // (started, not started) of the indicators of these sign-ins' users.
  using Restarter = std::function<std::pair<int32_t, int32_t>(const std::vector<remote::SignIn>&)>;
  using Runner = std::function<void(std::function<void()> action)>;
  using Restarted = std::function<void(int32_t started, int32_t not_started)>;

  // The jobs of the signed-in users whose account made one of the sign-ins, run on a thread of
  // its own. Both are required ("jobs", "signIns").
  ClosedIndicators(std::shared_ptr<update::InstalledJobs> jobs,
                   std::shared_ptr<remote::ISignIns> sign_ins);
  // Both are required ("restart", "run").
  ClosedIndicators(Restarter restart, Runner run);

  // `ended` is the close that just ended; a block without a sign-in answers (0, 0) at once. A
  // missing callback is an argument error ("restarted").
  void Restart(const remote::CloseBlock& ended, Restarted restarted);

 private:
  void Drain();

  Restarter restart_;
  Runner run_;
  std::mutex mutex_;
  std::map<std::string, std::pair<remote::CloseBlock, Restarted>> pending_;
  bool running_ = false;
};

}  // namespace trd::daemon::supervision
