// A log sink that keeps every line as the daemon would write it, for tests that read the log.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "daemon/host/logging/logger.h"

namespace trd::daemon::host::testing {

class MemorySink final : public logging::LogSink {
 public:
  void Write(const logging::LogEntry& entry) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(logging::FormatLogLine(entry));
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace trd::daemon::host::testing
