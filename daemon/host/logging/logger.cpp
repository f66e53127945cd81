#include "daemon/host/logging/logger.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "daemon/host/interop/failure.h"

namespace trd::daemon::host::logging {

std::string_view LevelWord(LogLevel level) {
  switch (level) {
    case LogLevel::Trace:
      return "trce";
    case LogLevel::Debug:
      return "dbug";
    case LogLevel::Information:
      return "info";
    case LogLevel::Warning:
      return "warn";
    case LogLevel::Error:
      return "fail";
    case LogLevel::Critical:
      return "crit";
    case LogLevel::None:
      break;
  }
  return "none";
}

namespace {

std::string_view ColourOf(LogLevel level) {
  switch (level) {
    case LogLevel::Trace:
    case LogLevel::Debug:
      return "\x1b[90m";
    case LogLevel::Information:
      return "\x1b[32m";
    case LogLevel::Warning:
      return "\x1b[33m";
    case LogLevel::Error:
      return "\x1b[31m";
    case LogLevel::Critical:
      return "\x1b[1;37;41m";
    case LogLevel::None:
      break;
  }
  return {};
}

void AppendOneLine(std::string& out, std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') {
      out += ' ';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;  // CR LF is one break
    } else if (c == '\n') {
      out += ' ';
    } else {
      out += c;
    }
  }
}

}  // namespace

std::string FormatLogLine(const LogEntry& entry, bool colour) {
  using namespace std::chrono;
  std::string line;
  line.reserve(64 + entry.category.size() + entry.message.size() + entry.failure.size());
  auto ms = duration_cast<milliseconds>(entry.time.time_since_epoch()).count();
  int64_t secs = ms / 1000;
  int64_t millis = ms % 1000;
  if (millis < 0) {
    millis += 1000;
    --secs;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03d+00:00 ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(millis));
  line += stamp;
  if (colour) line += ColourOf(entry.level);
  line += LevelWord(entry.level);
  if (colour) line += "\x1b[0m";
  line += ": ";
  line += entry.category;
  line += '[';
  line += std::to_string(entry.event_id);
  line += ']';
  if (!entry.message.empty()) {
    line += ' ';
    AppendOneLine(line, entry.message);
  }
  if (!entry.failure.empty()) {
    line += ' ';
    AppendOneLine(line, entry.failure);
  }
  line += '\n';
  return line;
}

LineSink::LineSink(std::shared_ptr<TextWriter> writer, std::optional<bool> colour)
    : writer_(std::move(writer)),
      colour_(colour.value_or(::isatty(1) == 1 && std::getenv("NO_COLOR") == nullptr)) {}

void LineSink::Write(const LogEntry& entry) {
  std::string line = FormatLogLine(entry, colour_);
  std::lock_guard lock(mutex_);
  try {
    writer_->Write(line);
  } catch (...) {
    // Standard error gone or full: nothing better to tell it to.
  }
}

void Logger::Write(LogLevel level, int event_id, std::string_view message,
                   std::string_view failure) const {
  if (!IsEnabled(level)) return;
  sink_->Write(
      LogEntry{std::chrono::system_clock::now(), level, category_, event_id, message, failure});
}

void Logger::Write(LogLevel level, std::string_view message,
                   const std::exception_ptr& failure) const {
  if (!IsEnabled(level)) return;
  std::string text = failure ? interop::FailureText(failure) : std::string();
  Write(level, 0, message, text);
}

}  // namespace trd::daemon::host::logging
