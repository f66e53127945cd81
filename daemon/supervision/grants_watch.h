// The grants watch of one launched agent's connection, and the Screen Recording recheck kept
// across connections: an agent that can only see a turned-on privacy grant in a new process
// is replaced, right away after a grant it reports turned on, and on a growing schedule while
// it keeps reporting Screen Recording missing.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "Ipc/local_ipc.pb.h"
#include "daemon/supervision/helper_supervisor_timings.h"

namespace trd::daemon::supervision {

namespace pb = ::tovanremotedesktop::ipc::v1;

enum class GrantState : int32_t { Unknown = 0, Present = 1, Missing = 2 };

class GrantsWatch {
 public:
  static int32_t Write(std::optional<bool> missing) { return !missing ? 0 : (*missing ? 2 : 1); }
  static std::optional<bool> Read(int32_t state) {
    if (state == 0) return std::nullopt;
    return state == 2;
  }

  // The states from a health message's faults.
  void SetFrom(const std::vector<pb::HelperFault>& faults);

  GrantState ScreenRecording() const { return static_cast<GrantState>(screen_recording_.load()); }
  GrantState Accessibility() const { return static_cast<GrantState>(accessibility_.load()); }
  GrantState RemoteDesktop() const { return static_cast<GrantState>(remote_desktop_.load()); }
  bool NeedsRestart() const { return needs_restart_.load(); }
  bool Replacing() const { return replacing_.load(); }
  void SetReplacing() { replacing_.store(true); }

 private:
  std::atomic<int32_t> screen_recording_{0};
  std::atomic<int32_t> accessibility_{0};
  std::atomic<int32_t> remote_desktop_{0};
  std::atomic<bool> needs_restart_{false};
  std::atomic<bool> replacing_{false};
};

class ScreenRecordingRecheck {
 public:
  explicit ScreenRecordingRecheck(const HelperSupervisorTimings& timings) : timings_(timings) {}

  // (replace, missing for in milliseconds).
  std::pair<bool, int64_t> Poll(int64_t now, GrantState state, uint64_t requested, uint64_t asked,
                                bool asked_grant_on);
  bool PromptMayBeUp(int64_t now, uint64_t asked) const;

  // What each grants watch clears when it starts.
  void StartWatch() {
    missing_since_.reset();
    asked_seen_ = false;
    asked_at_ = 0;
  }
  void SetReplacements(int32_t count) { replacements_ = count; }
  int32_t Replacements() const { return replacements_; }

 private:
  HelperSupervisorTimings timings_;
  uint64_t last_requested_ = 0;
  uint64_t last_asked_ = 0;
  int32_t replacements_ = 0;
  std::optional<int64_t> missing_since_;
  bool asked_seen_ = false;
  int64_t asked_at_ = 0;
};

}  // namespace trd::daemon::supervision
