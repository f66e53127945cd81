#include "daemon/supervision/closed_indicators.h"

#include <thread>

#include "daemon/host/interop/failure.h"

namespace trd::daemon::supervision {

using host::interop::ArgumentException;

ClosedIndicators::ClosedIndicators(std::shared_ptr<update::InstalledJobs> jobs,
                                   std::shared_ptr<remote::ISignIns> sign_ins) {
  if (!jobs) throw ArgumentException("jobs");
  if (!sign_ins) throw ArgumentException("signIns");
  restart_ = [jobs, sign_ins](const std::vector<remote::SignIn>& signed_in) {
    update::InstalledJobs::JobResults results = jobs->RestartIndicators([&](uint32_t user_id) {
      for (const remote::SignIn& s : signed_in) {
        if (sign_ins->IsOfUser(remote::CloseBlock{s}, user_id)) return true;
      }
      return false;
    });
    int32_t started = 0;
    for (const auto& [target, ok] : results) started += ok ? 1 : 0;
    return std::make_pair(started, static_cast<int32_t>(results.size()) - started);
  };
  // The tools block while they run, so a run has a thread of its own.
  run_ = [](std::function<void()> action) { std::thread(std::move(action)).detach(); };
}

ClosedIndicators::ClosedIndicators(Restarter restart, Runner run)
    : restart_(std::move(restart)), run_(std::move(run)) {
  if (!restart_) throw ArgumentException("restart");
  if (!run_) throw ArgumentException("run");
}

void ClosedIndicators::Restart(const remote::CloseBlock& ended, Restarted restarted) {
  if (!restarted) throw ArgumentException("restarted");
  if (!ended.SignIn) {
    restarted(0, 0);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    pending_[ended.SignIn->Account] = {ended, std::move(restarted)};
    if (running_) return;
    running_ = true;
  }
  try {
    run_([self = shared_from_this()] { self->Drain(); });
  } catch (...) {
    // No run was made (no thread for it): the request waits for the next one, which starts a
    // run of its own.
    std::lock_guard lock(mutex_);
    running_ = false;
    throw;
  }
}

void ClosedIndicators::Drain() {
  try {
    for (;;) {
      std::map<std::string, std::pair<remote::CloseBlock, Restarted>> taken;
      {
        std::lock_guard lock(mutex_);
        if (pending_.empty()) {
          running_ = false;
          return;
        }
        taken.swap(pending_);
      }
      std::vector<remote::SignIn> sign_ins;
      for (const auto& [account, request] : taken) sign_ins.push_back(*request.first.SignIn);
      auto [started, not_started] = restart_(sign_ins);
      for (auto& [account, request] : taken) request.second(started, not_started);
    }
  } catch (...) {
    // The next request starts a new run.
    std::lock_guard lock(mutex_);
    running_ = false;
  }
}

}  // namespace trd::daemon::supervision
