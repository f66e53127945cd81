// A log sink for tests: keeps every entry's line as the daemon would write it, without the
// timestamp ("warn: <category>[<id>] <message>[ <failure>]").
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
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
    written_.notify_all();
  }
  // Waits until entries of event `id` were written `count` times; false when `limit` passed
  // first.
  bool WaitFor(int id, size_t count = 1,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    std::unique_lock lock(mutex_);
    return written_.wait_for(lock, limit, [&] {
      return static_cast<size_t>(std::count(ids_.begin(), ids_.end(), id)) >= count;
    });
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The lines of event `id`, in order.
  std::vector<std::string> LinesOf(int id) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> lines;
    for (size_t i = 0; i < ids_.size(); ++i) {
      if (ids_[i] == id) lines.push_back(lines_[i]);
    }
    return lines;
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
  mutable std::condition_variable written_;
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
