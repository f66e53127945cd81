// A log sink for tests: keeps every entry's line as the daemon would write it, without the
// timestamp ("warn: <category>[<id>] <message>[ <failure>]").
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/host/logging/logger.h"

namespace trd::daemon::host::testing {

class MemoryLog final : public logging::LogSink {
 public:
  void Write(const logging::LogEntry& entry) override {
    std::string line = logging::FormatLogLine(entry);
    // The time and its blank come first; the line feed last.
    line = line.substr(line.find(' ') + 1);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
    ids_.push_back(entry.event_id);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<int> Ids() const {
    std::lock_guard lock(mutex_);
    return ids_;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
    ids_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<int> ids_;
};

// A factory whose loggers write to one `MemoryLog`.
struct MemoryLoggers {
  std::shared_ptr<MemoryLog> log = std::make_shared<MemoryLog>();
  logging::LoggerFactory factory{log};
  logging::Logger Logger(std::string_view category) const { return factory.CreateLogger(category); }
};

}  // namespace trd::daemon::host::testing
