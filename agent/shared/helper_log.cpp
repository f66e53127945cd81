#include "agent/shared/helper_log.h"
#include "base/time_text.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "ipc/utf.h"

namespace trd::agent::shared {

std::string_view Text(HelperLogLevel level) {
  switch (level) {
    case HelperLogLevel::information:
      return "Information";
    case HelperLogLevel::warning:
      return "Warning";
    case HelperLogLevel::error:
      return "Error";
  }
  return "Error";
}

std::optional<HelperLogLevel> HelperLogLevelFromText(std::string_view text) {
  if (text == "Information") return HelperLogLevel::information;
  if (text == "Warning") return HelperLogLevel::warning;
  if (text == "Error") return HelperLogLevel::error;
  return std::nullopt;
}

bool StandardErrorSink::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

namespace {

bool IsTerminator(char32_t c) {
  return c == 0x0A || c == 0x0C || c == 0x0D || c == 0x85 || c == 0x2028 || c == 0x2029;
}

}  // namespace

std::string LogLines::cut(std::string_view message) {
  const std::string_view kept = ipc::CutToUtf16Units(message, maxMessageUtf16);
  if (kept.size() == message.size()) return std::string(message);
  return std::string(kept) + " [cut]";
}

std::vector<std::string> LogLines::splitLines(std::string_view text) {
  std::vector<std::string> lines(1);
  bool after_cr = false;
  for (size_t i = 0; i < text.size();) {
    const ipc::Utf8Char c = ipc::DecodeUtf8At(text, i);
    i += c.length;
    const char32_t cp = c.code;
    if (cp == 0x0A && after_cr) {
      after_cr = false;
      continue;
    }
    after_cr = cp == 0x0D;
    if (IsTerminator(cp)) {
      lines.emplace_back();
    } else {
      ipc::AppendUtf8(lines.back(), cp);
    }
  }
  return lines;
}

std::string LogLines::oneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const ipc::Utf8Char c = ipc::DecodeUtf8At(text, i);
    i += c.length;
    const char32_t cp = c.code;
    if (cp == 0x09) {
      out.push_back(' ');
    } else if (ipc::IsControl(cp)) {
      // Control characters (general category Cc) are dropped.
    } else {
      ipc::AppendUtf8(out, cp);
    }
  }
  return out;
}

std::string LogLines::format(std::chrono::system_clock::time_point time, std::string_view level,
                             int32_t processID, std::string_view category,
                             std::string_view message) {
  std::vector<std::string> lines = splitLines(message);
  while (lines.size() > 1 && lines.back().empty()) lines.pop_back();

  // Milliseconds are cut off, not rounded, so a line never names a later time.
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch());
  int64_t ms_total = since_epoch.count();
  int64_t secs = ms_total / 1000;
  int64_t ms = ms_total % 1000;
  if (ms < 0) {
    ms += 1000;
    secs -= 1;
  }
  const time_t t = static_cast<time_t>(secs);
  tm parts{};
  gmtime_r(&t, &parts);

  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z  {}  {}  {}  {}\n",
                                parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                                parts.tm_hour, parts.tm_min, parts.tm_sec, ms, oneLine(level),
                                processID, oneLine(category), oneLine(lines.front()));
  for (size_t i = 1; i < lines.size(); ++i) {
    out += "    ";
    out += oneLine(lines[i]);
    out += '\n';
  }
  return out;
}

std::string LogLines::seconds(std::chrono::nanoseconds span) { return base::SecondsText(span); }

namespace {

struct LogEntry {
  std::chrono::system_clock::time_point time{};
  HelperLogLevel level = HelperLogLevel::information;
  std::string category;
  std::string message;
};

// An entry, or (with `dropped` above 0) the notice of that many refused entries.
struct LogItem {
  LogEntry entry;
  int64_t dropped = 0;
};

// A one-shot signal: the first `signal` releases the wait, later ones do nothing.
struct IdleSignal {
  std::mutex m;
  std::condition_variable cv;
  bool signalled = false;
  void signal() {
    {
      std::lock_guard g(m);
      signalled = true;
    }
    cv.notify_all();
  }
  void wait() {
    std::unique_lock g(m);
    cv.wait(g, [&] { return signalled; });
  }
};

struct LogWriter {
  std::unique_ptr<HelperLogSink> sink;
  int64_t maxBytes;
  int32_t processID;
  WallClock now;
  int64_t written = 0;

  bool write(const LogItem& item) {
    std::string text;
    if (item.dropped == 0) {
      const LogEntry& e = item.entry;
      text = LogLines::format(e.time, Text(e.level), processID, e.category, e.message);
    } else {
      text =
          LogLines::format(now(), "Warning", processID, "Log",
                           fmt::format("{} entries dropped: the log fell behind.", item.dropped));
    }
    if (written + static_cast<int64_t>(text.size()) > maxBytes) {
      sink->write(LogLines::format(now(), "Warning", processID, "Log",
                                   "Log limit reached: this process writes nothing more."));
      return false;
    }
    if (!sink->write(text)) return false;
    written += static_cast<int64_t>(text.size());
    return true;
  }
};

}  // namespace

struct HelperLog::Queue {
  std::mutex lock;
  std::condition_variable condition;
  LogWriter writer;
  int64_t capacity = 0;
  FirstInFirstOut<LogItem> items;
  int64_t dropped = 0;
  bool writing = false;
  bool stopped = false;
  bool closed = false;
  std::vector<std::shared_ptr<IdleSignal>> idleWaiters;

  bool IdleLocked() const { return stopped || (items.empty() && dropped == 0 && !writing); }

  void WakeIdleWaitersLocked() {
    if (!IdleLocked()) return;
    for (auto& w : idleWaiters) w->signal();
    idleWaiters.clear();
  }

  void Add(LogEntry entry) {
    {
      std::lock_guard g(lock);
      if (stopped || closed) return;
      if (static_cast<int64_t>(items.size()) >= capacity) {
        ++dropped;
        return;
      }
      if (dropped > 0) {
        items.push(LogItem{{}, dropped});
        dropped = 0;
      }
      items.push(LogItem{std::move(entry), 0});
    }
    condition.notify_all();
  }

  // `afterWrite`: none before the first item, else whether the last write worked.
  std::optional<LogItem> Next(std::optional<bool> afterWrite) {
    std::unique_lock g(lock);
    writing = false;
    if (afterWrite.has_value() && !*afterWrite) {
      stopped = true;
      items.clear();
      dropped = 0;
      WakeIdleWaitersLocked();
      return std::nullopt;
    }
    WakeIdleWaitersLocked();
    for (;;) {
      if (!items.empty() || dropped > 0 || closed) {
        std::optional<LogItem> item = items.popFirst();
        if (!item) {
          if (dropped < 1) return std::nullopt;  // released, and everything is written
          item = LogItem{{}, dropped};
          dropped = 0;
        }
        writing = true;
        return item;
      }
      condition.wait(g);
    }
  }

  void RunWriter() {
    std::optional<LogItem> item = Next(std::nullopt);
    while (item) {
      const bool ok = writer.write(*item);
      item = Next(ok);
    }
  }
};

HelperLog::HelperLog(std::unique_ptr<HelperLogSink> sink, int64_t maxBytes, int32_t processID,
                     WallClock now, int64_t capacity, std::shared_ptr<DeadlineScheduler> scheduler)
    : queue_(std::make_shared<Queue>()),
      processID_(processID),
      now_(now ? std::move(now) : WallClock([] { return std::chrono::system_clock::now(); })),
      scheduler_(std::move(scheduler)) {
  queue_->writer = LogWriter{std::move(sink), maxBytes, processID, now_, 0};
  queue_->capacity = capacity;
  // The thread holds its own reference, so the queue outlives a released logger
  // until everything pending is written.
  std::thread([queue = queue_] {
    base::SetCurrentThreadName("HelperLog writer");
    queue->RunWriter();
  }).detach();
}

HelperLog::~HelperLog() {
  {
    std::lock_guard g(queue_->lock);
    queue_->closed = true;
  }
  queue_->condition.notify_all();
}

void HelperLog::log(HelperLogLevel level, std::string_view category, std::string_view message) {
  LogEntry entry{now_(), level, std::string(category), LogLines::cut(message)};
  queue_->Add(std::move(entry));
}

bool HelperLog::flush(std::chrono::nanoseconds timeout) {
  if (timeout <= std::chrono::nanoseconds::zero()) {
    std::lock_guard g(queue_->lock);
    return queue_->IdleLocked();
  }
  const UptimeInstant deadline = adding(scheduler_->now(), timeout);
  auto signal = std::make_shared<IdleSignal>();
  {
    std::lock_guard g(queue_->lock);
    if (queue_->IdleLocked()) return true;
    queue_->idleWaiters.push_back(signal);
  }
  scheduler_->schedule(deadline, [signal] { signal->signal(); });
  signal->wait();
  std::lock_guard g(queue_->lock);
  auto& waiters = queue_->idleWaiters;
  waiters.erase(std::remove(waiters.begin(), waiters.end(), signal), waiters.end());
  return queue_->IdleLocked();
}

std::string HelperLog::describe(const std::error_code& error) {
  return fmt::format("{} {}", error.category().name(), error.value());
}

const std::shared_ptr<DeadlineScheduler>& HelperLog::flushScheduler() {
  static const auto* scheduler =
      new std::shared_ptr<DeadlineScheduler>(std::make_shared<UptimeDeadlineScheduler>(
          std::make_shared<base::SerialQueue>("HelperLog flush deadline")));
  return *scheduler;
}

HelperLog& HelperLog::standardError() {
  static HelperLog* const log = [] {
    auto* created =
        new HelperLog(std::make_unique<StandardErrorSink>(), maxBytesPerProcess,
                      static_cast<int32_t>(::getpid()), nullptr, queueCapacity, flushScheduler());
    std::atexit([] { HelperLog::standardError().flush(flushGrace); });
    return created;
  }();
  return *log;
}

}  // namespace trd::agent::shared
