// Test support: a HelperLog whose lines are kept in memory, read back as
// level, category and message.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/shared/helper_log.h"

namespace trd::agent::app::testing {

struct LogEntry {
  std::string level;
  std::string category;
  std::string message;
  friend bool operator==(const LogEntry&, const LogEntry&) = default;
};

class TestLog {
 public:
  TestLog();
  shared::HelperLog& log() { return *log_; }
  // Flushes, then gives every entry written so far.
  std::vector<LogEntry> Entries();
  // The messages of the entries of one category, in order.
  std::vector<std::string> Messages(const std::string& category);
  // Whether a message was written, in any category.
  bool Has(const std::string& message);

 private:
  struct Lines {
    std::mutex mutex;
    std::vector<std::string> raw;
  };
  std::shared_ptr<Lines> lines_;
  std::unique_ptr<shared::HelperLog> log_;
};

}  // namespace trd::agent::app::testing
