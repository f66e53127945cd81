// While login-window video runs, brings the pointer back onto the main display
// (the one captured) whenever it is elsewhere, at every poll and at once after
// a display change.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "agent/shared/deadline_scheduler.h"
#include "agent/shared/helper_log.h"
#include "agent/shared/video_gate.h"
#include "platform/input/posted_events.h"

namespace trd::agent::app {

class PointerWarping {
 public:
  virtual ~PointerWarping() = default;
  // None when the position can't be read.
  virtual std::optional<bool> pointerIsOnMainDisplay() = 0;
  virtual bool warpToMainDisplayCentre() = 0;
};

class SystemPointerWarper final : public PointerWarping {
 public:
  explicit SystemPointerWarper(std::shared_ptr<platform::input::PostedEvents> events);
  std::optional<bool> pointerIsOnMainDisplay() override;
  bool warpToMainDisplayCentre() override;

 private:
  std::shared_ptr<platform::input::PostedEvents> events_;
};

class PointerKeeper final : public std::enable_shared_from_this<PointerKeeper> {
 public:
  PointerKeeper(std::unique_ptr<PointerWarping> warping,
                std::shared_ptr<shared::DeadlineScheduler> scheduler, std::chrono::nanoseconds poll,
                shared::HelperLog& log);
  void start();
  void stop();
  void displaysReconfigured();

 private:
  void tick(int64_t generation);
  bool keep(std::optional<int64_t> generation);

  std::unique_ptr<PointerWarping> warping_;
  std::shared_ptr<shared::DeadlineScheduler> scheduler_;
  std::chrono::nanoseconds poll_{};
  shared::HelperLog& log_;
  std::mutex lock_;
  bool running_ = false;
  int64_t generation_ = 0;
  shared::FirstOfRun moves_;
  shared::FirstOfRun failures_;
  shared::FirstOfRun unreadable_;
};

}  // namespace trd::agent::app
