// The agent's logger. Entries go into a bounded in-memory queue that one writer
// thread per logger empties onto a sink (standard error for the process-wide
// logger), so logging never makes a caller wait for output. Refused entries are
// counted and reported, the bytes one process writes are capped, and the logger
// can be flushed with a deadline before the process ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "agent/shared/deadline_scheduler.h"
#include "agent/shared/uptime.h"

namespace trd::agent::shared {

enum class HelperLogLevel { information, warning, error };

std::string_view Text(HelperLogLevel level);
// Accepts exactly "Information", "Warning" and "Error".
std::optional<HelperLogLevel> HelperLogLevelFromText(std::string_view text);

// The byte destination of a logger: given the UTF-8 bytes of one formatted entry,
// returns true when all of them were written.
class HelperLogSink {
 public:
  virtual ~HelperLogSink() = default;
  virtual bool write(std::string_view bytes) = 0;
};

// Writes to file descriptor 2.
class StandardErrorSink final : public HelperLogSink {
 public:
  bool write(std::string_view bytes) override;
};

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// The line format, as functions without state. Texts are UTF-8; a byte sequence
// that is not valid UTF-8 is read as U+FFFD.
namespace LogLines {
inline constexpr int64_t maxMessageUtf16 = 16'384;
std::string cut(std::string_view message);
std::vector<std::string> splitLines(std::string_view text);
std::string oneLine(std::string_view text);
std::string format(std::chrono::system_clock::time_point time, std::string_view level,
                   int32_t processID, std::string_view category, std::string_view message);
// A duration in the seconds form of log lines: the shortest decimal that reads
// back as the same double, with at least one digit after the point, then
// " seconds" (5 s reads "5.0 seconds", 0.25 s reads "0.25 seconds").
std::string seconds(std::chrono::nanoseconds span);
}  // namespace LogLines

// A queue that takes from the front in amortised constant time: taken slots are
// cleared in place and reclaimed in bulk.
template <class T>
class FirstInFirstOut {
 public:
  size_t size() const { return slots_.size() - head_; }
  bool empty() const { return size() == 0; }
  void push(T value) { slots_.emplace_back(std::move(value)); }
  void clear() {
    slots_.clear();
    head_ = 0;
  }
  std::optional<T> popFirst() {
    if (head_ == slots_.size()) return std::nullopt;
    std::optional<T> value = std::move(slots_[head_]);
    slots_[head_].reset();
    const size_t old_head = head_;
    ++head_;
    if (head_ == slots_.size()) {
      slots_.clear();  // keeps the allocation
      head_ = 0;
    } else if (old_head >= 64 && slots_.size() <= 2 * head_) {
      slots_.erase(slots_.begin(), slots_.begin() + static_cast<ptrdiff_t>(head_));
      head_ = 0;
    }
    return value;
  }
  size_t slotCount() const { return slots_.size(); }

 private:
  std::vector<std::optional<T>> slots_;
  size_t head_ = 0;
};

class HelperLog {
 public:
  static constexpr int64_t maxBytesPerProcess = 8'388'608;
  static constexpr int64_t queueCapacity = 1'024;
  static constexpr std::chrono::nanoseconds flushGrace = std::chrono::seconds(2);

  HelperLog(std::unique_ptr<HelperLogSink> sink, int64_t maxBytes, int32_t processID, WallClock now,
            int64_t queueCapacity, std::shared_ptr<DeadlineScheduler> scheduler);
  // Pending entries are still written, in order, by the writer thread.
  ~HelperLog();
  HelperLog(const HelperLog&) = delete;
  HelperLog& operator=(const HelperLog&) = delete;

  // The process-wide logger on standard error; a normal exit waits up to
  // `flushGrace` for its pending lines.
  static HelperLog& standardError();
  // The scheduler of flush deadlines of the process-wide logger.
  static const std::shared_ptr<DeadlineScheduler>& flushScheduler();

  // Records one entry; never blocks on output and never fails.
  void log(HelperLogLevel level, std::string_view category, std::string_view message);
  void information(std::string_view category, std::string_view message) {
    log(HelperLogLevel::information, category, message);
  }
  void warning(std::string_view category, std::string_view message) {
    log(HelperLogLevel::warning, category, message);
  }
  void error(std::string_view category, std::string_view message) {
    log(HelperLogLevel::error, category, message);
  }

  // Waits until everything pending is written (true) or the timeout passes
  // (false). Never call it on the writer thread or the scheduler's queue.
  bool flush(std::chrono::nanoseconds timeout);

  // How log messages name an error: its domain, a space, its code in decimal.
  static std::string describe(const std::error_code& error);

  struct Queue;

 private:
  std::shared_ptr<Queue> queue_;
  int32_t processID_;
  WallClock now_;
  std::shared_ptr<DeadlineScheduler> scheduler_;
};

}  // namespace trd::agent::shared
