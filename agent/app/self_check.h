// The self-check mode: reads who the process is and what it is granted, tries
// to capture one frame of the main display within 5 seconds, writes one report
// line per check and exits 0 when every check passed, 1 otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "agent/capture/video_ports.h"
#include "agent/shared/capture_grants.h"
#include "agent/shared/deadline_scheduler.h"
#include "agent/shared/helper_log.h"
#include "platform/console/session_dictionary.h"

namespace trd::agent::app {

struct SelfCheckReadings {
  uint32_t effectiveUserID = 0;
  int32_t processID = 0;
  std::optional<int32_t> auditSessionID;
  std::optional<int32_t> consoleAuditSessionID;
  std::optional<int32_t> responsibleProcessID;
  bool screenRecordingGranted = false;
  bool accessibilityGranted = false;
  shared::RemoteDesktopConsent remoteDesktopConsent = shared::RemoteDesktopConsent::unknown;
};

struct SelfCheckFrame {
  struct Captured {
    int64_t width = 0;
    int64_t height = 0;
    friend bool operator==(const Captured&, const Captured&) = default;
  };
  struct TimedOut {
    friend bool operator==(const TimedOut&, const TimedOut&) = default;
  };
  struct Failed {
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  std::variant<Captured, TimedOut, Failed> value;
  static SelfCheckFrame captured(int64_t w, int64_t h) { return {Captured{w, h}}; }
  static SelfCheckFrame timedOut() { return {TimedOut{}}; }
  static SelfCheckFrame failed() { return {Failed{}}; }
  friend bool operator==(const SelfCheckFrame&, const SelfCheckFrame&) = default;
};

struct SelfCheckLine {
  std::string check;
  bool passed = false;
  std::string detail;
  friend bool operator==(const SelfCheckLine&, const SelfCheckLine&) = default;
};

// Takes the first answer given; later ones are ignored.
class FirstFrameAnswer {
 public:
  void give(SelfCheckFrame frame);
  // `then` runs once with the answer: at once when there is one.
  void wait(std::function<void(SelfCheckFrame)> then);

 private:
  std::mutex lock_;
  std::function<void(SelfCheckFrame)> waiter_;
  std::optional<SelfCheckFrame> answer_;
};

// Reads a first frame; gives its outcome once, or timedOut when `cancel` is
// requested first.
using FrameReader =
    std::function<void(std::stop_token cancel, std::function<void(SelfCheckFrame)> give)>;

struct SystemSelfCheck {
  SystemSelfCheck() = delete;
  static SelfCheckReadings read(shared::HelperLog& log);
  static std::optional<int32_t> consoleAuditSession(
      const std::optional<platform::console::SessionDictionary>& d);
};

struct SelfCheck {
  SelfCheck() = delete;
  static constexpr std::chrono::nanoseconds within = std::chrono::seconds(5);
  static std::vector<SelfCheckLine> lines(const SelfCheckReadings& readings,
                                          const SelfCheckFrame& frame);
  static std::vector<std::string> report(const std::vector<SelfCheckLine>& lines);
  // Gives the outcome of `reader`, or timedOut at `limit` (then cancels it).
  static void firstFrame(FrameReader reader, std::chrono::nanoseconds limit,
                         std::shared_ptr<shared::DeadlineScheduler> scheduler,
                         std::function<void(SelfCheckFrame)> done);
  // The report and the exit code.
  static void run(SelfCheckReadings readings, FrameReader reader,
                  std::shared_ptr<shared::DeadlineScheduler> scheduler,
                  std::function<void(std::vector<std::string>, int32_t)> done);
};

// The first frame of `source` started at `frameRate`; stops the source before
// it answers.
void readFirstFrame(std::shared_ptr<capture::FrameSource> source, int64_t frameRate,
                    shared::HelperLog& log, std::stop_token cancel,
                    std::function<void(SelfCheckFrame)> give);

// The mode: reads, checks, logs the report and exits.
void runSelfCheck();

}  // namespace trd::agent::app
