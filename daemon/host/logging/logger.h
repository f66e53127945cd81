// The daemon's log sink and loggers: one line per entry on standard error,
//   "yyyy-MM-ddTHH:mm:ss.fffK " level ": " category "[" id "]" [" " message] [" " failure] "\n"
// with K printed as +00:00 and every line break inside the message or failure made a blank.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace trd::daemon::host::logging {

enum class LogLevel : int {
  Trace = 0,
  Debug = 1,
  Information = 2,
  Warning = 3,
  Error = 4,
  Critical = 5,
  None = 6,
};

// "trce", "dbug", "info", "warn", "fail", "crit".
std::string_view LevelWord(LogLevel level);

// Where finished text goes. The daemon's is the standard-error writer: each `Write` is one
// write to descriptor 2, so it lands in whatever file descriptor 2 names at that moment.
class TextWriter {
 public:
  virtual ~TextWriter() = default;
  virtual void Write(std::string_view text) = 0;
};

struct LogEntry {
  std::chrono::system_clock::time_point time;
  LogLevel level;
  std::string_view category;
  int event_id;
  std::string_view message;
  std::string_view failure;  // the failure's full text, empty when none
};

// The whole line of one entry, line feed included. `colour` wraps the level word in ANSI
// colour sequences (a developer's terminal).
std::string FormatLogLine(const LogEntry& entry, bool colour = false);

class LogSink {
 public:
  virtual ~LogSink() = default;
  // Called with whole entries from any thread; lines never interleave.
  virtual void Write(const LogEntry& entry) = 0;
};

// Formats each entry on the calling thread and writes it as one text to the writer, one at a
// time in the order received. Write failures are dropped: logging never fails its caller.
class LineSink final : public LogSink {
 public:
  // `colour`: when none, colours are used when standard output is a terminal and NO_COLOR is
  // not set.
  explicit LineSink(std::shared_ptr<TextWriter> writer, std::optional<bool> colour = false);
  void Write(const LogEntry& entry) override;

 private:
  std::shared_ptr<TextWriter> writer_;
  bool colour_;
  std::mutex mutex_;
};

// A category's logger. Cheap to copy; holds no mutable state.
class Logger {
 public:
  Logger() = default;
  Logger(std::string category, LogLevel minimum, std::shared_ptr<LogSink> sink)
      : category_(std::move(category)), minimum_(minimum), sink_(std::move(sink)) {}

  bool IsEnabled(LogLevel level) const {
    return sink_ != nullptr && level != LogLevel::None && level >= minimum_;
  }
  const std::string& Category() const { return category_; }
  void Write(LogLevel level, int event_id, std::string_view message,
             std::string_view failure = {}) const;
  // An entry of the host's own (no catalogued event), id 0.
  void Write(LogLevel level, std::string_view message, const std::exception_ptr& failure) const;

 private:
  std::string category_;
  LogLevel minimum_ = LogLevel::None;
  std::shared_ptr<LogSink> sink_;
};

// Makes loggers by category. Entries below `minimum` (Information in the daemon) are dropped
// for every category, so Trace and Debug never reach standard error.
class LoggerFactory {
 public:
  explicit LoggerFactory(std::shared_ptr<LogSink> sink, LogLevel minimum = LogLevel::Information)
      : sink_(std::move(sink)), minimum_(minimum) {}
  Logger CreateLogger(std::string_view category) const {
    return Logger(std::string(category), minimum_, sink_);
  }

 private:
  std::shared_ptr<LogSink> sink_;
  LogLevel minimum_;
};

}  // namespace trd::daemon::host::logging
