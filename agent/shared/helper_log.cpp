#include "agent/shared/helper_log.h"
#include "base/time_text.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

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

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one scalar at `i`, advancing `i`; invalid sequences give U+FFFD and
// consume one byte.
char32_t DecodeOne(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  if (i + static_cast<size_t>(len) > s.size()) {
    ++i;
    return kReplacement;
  }
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += static_cast<size_t>(len);
  return cp;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool IsValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t at = i;
    const char32_t cp = DecodeOne(s, i);
    if (cp == kReplacement && !(i - at == 3 && s.substr(at, 3) == "\xEF\xBF\xBD")) return false;
  }
  return true;
}

bool IsTerminator(char32_t c) {
  return c == 0x0A || c == 0x0C || c == 0x0D || c == 0x85 || c == 0x2028 || c == 0x2029;
}

}  // namespace

std::string LogLines::cut(std::string_view message) {
  // Most messages are short ASCII; a byte count within the limit is a UTF-16
  // count within it too (no scalar takes more UTF-16 units than UTF-8 bytes).
  if (static_cast<int64_t>(message.size()) <= maxMessageUtf16 && IsValidUtf8(message)) {
    return std::string(message);
  }
  std::string kept;
  int64_t units = 0;
  bool over = false;
  for (size_t i = 0; i < message.size();) {
    const char32_t cp = DecodeOne(message, i);
    const int64_t n = cp > 0xFFFF ? 2 : 1;
    if (units + n > maxMessageUtf16) {
      over = true;
      break;
    }
    units += n;
    AppendUtf8(kept, cp);
  }
  if (over) kept += " [cut]";
  return kept;
}

std::vector<std::string> LogLines::splitLines(std::string_view text) {
  std::vector<std::string> lines(1);
  bool after_cr = false;
  for (size_t i = 0; i < text.size();) {
    const char32_t cp = DecodeOne(text, i);
    if (cp == 0x0A && after_cr) {
      after_cr = false;
      continue;
    }
    after_cr = cp == 0x0D;
    if (IsTerminator(cp)) {
      lines.emplace_back();
    } else {
      AppendUtf8(lines.back(), cp);
    }
  }
  return lines;
}

std::string LogLines::oneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const char32_t cp = DecodeOne(text, i);
    if (cp == 0x09) {
      out.push_back(' ');
    } else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
      // Control characters (general category Cc) are dropped.
    } else {
      AppendUtf8(out, cp);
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
