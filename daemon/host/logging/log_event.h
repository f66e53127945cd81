// Typed log classes: each event declared once, as one row of its component's table.
//
// How another subsystem declares its log class and events:
//
//   1. The table, one row per event (id, level, name, message template, failure attached):
//
//        struct UpdateHoldsEvents {
//          static constexpr std::string_view kCategory = "TovanRemoteDesktop.Daemon.UpdateHolds";
//          static constexpr LogEvent kEvents[] = {
//              {1601, LogLevel::Information, "LogHeld", "Sessions held for {Who}.",
//              Attached::None}, {1605, LogLevel::Warning, "LogLockUnreadable", "...",
//              Attached::Failure},
//          };
//        };
//
//      Placeholders are filled by position from the operation's values ({Seconds:F0} and
//      {Until:O} take a format). An event whose template names its values in another order
//      than the operation takes them, or names one twice, lists the names in argument order
//      as a sixth field: {223, ..., Attached::None, "Kept,Own"}.
//
//   2. The log class holds an `EventLog<UpdateHoldsEvents>` (made from the component's
//      logger, or from the factory with the table's category) and its operations call it:
//
//        void LogHeld(std::string_view who) { log_.Log<"LogHeld">(who); }
//        void LogLockUnreadable(const std::exception& e) { log_.LogWith<"LogLockUnreadable">(e); }
//
//      The event is found by name at compile time; a missing name, a wrong number of values
//      or a failure given to an event that takes none (or the reverse) does not compile.
//      The level check comes first: a disabled event renders nothing.
//
//   3. Values render as log_values.h says; an enumeration of your own prints its member name
//      once you declare `std::string_view LogName(YourEnum)` beside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/host/logging/log_values.h"
#include "daemon/host/logging/logger.h"

namespace trd::daemon::host::logging {

enum class Attached : bool { None = false, Failure = true };

struct LogEvent {
  int id;
  LogLevel level;
  std::string_view name;
  std::string_view message_template;
  Attached failure = Attached::None;
  // Only for events whose template names values out of argument order: the names, in
  // argument order, separated by ",".
  std::string_view arguments = {};
};

// An event's name as a template argument: `Log<"LogStarted">(...)`.
template <size_t N>
struct EventName {
  char text[N];
  consteval EventName(const char (&s)[N]) {
    for (size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  constexpr std::string_view View() const { return {text, N - 1}; }
};

// The failure attached to an entry, or none.
class LogFailure {
 public:
  LogFailure(std::nullptr_t) {}
  LogFailure(const std::exception& failure) : failure_(&failure) {}
  LogFailure(std::exception_ptr failure) : ptr_(std::move(failure)) {}
  std::string Text() const;

 private:
  const std::exception* failure_ = nullptr;
  std::exception_ptr ptr_;
};

namespace detail {

// Placeholders of a template; "{{" and "}}" are literal braces.
constexpr int CountPlaceholders(std::string_view t) {
  int count = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '{') {
      if (i + 1 < t.size() && t[i + 1] == '{') {
        ++i;
        continue;
      }
      size_t close = t.find('}', i);
      if (close == std::string_view::npos) return -1;
      ++count;
      i = close;
    } else if (t[i] == '}' && i + 1 < t.size() && t[i + 1] == '}') {
      ++i;
    }
  }
  return count;
}

constexpr int CountNames(std::string_view names) {
  if (names.empty()) return 0;
  int count = 1;
  for (char c : names) count += c == ',';
  return count;
}

constexpr int ValueCount(const LogEvent& e) {
  return e.arguments.empty() ? CountPlaceholders(e.message_template) : CountNames(e.arguments);
}

template <class Events>
constexpr size_t IndexOf(std::string_view name) {
  for (size_t i = 0; i < std::size(Events::kEvents); ++i) {
    if (Events::kEvents[i].name == name) return i;
  }
  return static_cast<size_t>(-1);
}

struct ErasedValue {
  const void* value;
  void (*append)(std::string& out, const void* value, std::string_view format);
};

template <class T>
ErasedValue Erase(const T& value) {
  return ErasedValue{&value, [](std::string& out, const void* p, std::string_view format) {
                       AppendLogValue(out, *static_cast<const T*>(p), format);
                     }};
}

}  // namespace detail

// An event's template, parsed once: literal runs and holes, each hole bound to the position
// of its value.
class MessageTemplate {
 public:
  explicit MessageTemplate(const LogEvent& event);
  std::string Render(std::span<const detail::ErasedValue> values) const;

 private:
  struct Segment {
    std::string_view text;    // a literal run, when position < 0
    int position;             // the value's position among the operation's values
    std::string_view format;  // "F0", "O", or empty
  };
  std::vector<Segment> segments_;
  size_t literal_size_ = 0;
};

// The message of an event with its values.
std::string RenderMessage(const LogEvent& event, std::span<const detail::ErasedValue> values);

template <class... Args>
std::string RenderMessage(const LogEvent& event, const Args&... args) {
  const detail::ErasedValue values[] = {detail::Erase(args)..., {nullptr, nullptr}};
  return RenderMessage(event, std::span(values, sizeof...(Args)));
}

// The words added to an entry that a `LogRateLimit` let through after `held_back` of its kind
// weren't written: " (3 more like it not written)"; nothing for none.
std::string HeldBackText(uint64_t held_back);

// Every event of a table, found by id (none: nullptr). For tests and tools.
template <class Events>
const LogEvent* FindEvent(int id) {
  for (const LogEvent& e : Events::kEvents) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

template <class Events>
class EventLog {
 public:
  EventLog() = default;
  explicit EventLog(Logger logger) : logger_(std::move(logger)) {}
  explicit EventLog(const LoggerFactory& factory)
      : logger_(factory.CreateLogger(Events::kCategory)) {}

  template <EventName Name, class... Args>
  void Log(const Args&... args) const {
    LogHeldBack<Name>(0, args...);
  }

  template <EventName Name, class... Args>
  void LogWith(const LogFailure& failure, const Args&... args) const {
    LogWithHeldBack<Name>(0, failure, args...);
  }

  // `Log` and `LogWith` for an entry that a `LogRateLimit` let through after `held_back` of its
  // kind weren't written: the message ends with their count.
  template <EventName Name, class... Args>
  void LogHeldBack(uint64_t held_back, const Args&... args) const {
    constexpr size_t index = detail::IndexOf<Events>(Name.View());
    static_assert(index != static_cast<size_t>(-1), "no event of that name in the table");
    constexpr const LogEvent& event = Events::kEvents[index];
    static_assert(event.failure == Attached::None, "this event carries a failure: use LogWith");
    static_assert(sizeof...(Args) == detail::ValueCount(event),
                  "the event's template takes another number of values");
    if (!logger_.IsEnabled(event.level)) return;
    logger_.Write(event.level, event.id, Render<index>(args...) + HeldBackText(held_back));
  }

  template <EventName Name, class... Args>
  void LogWithHeldBack(uint64_t held_back, const LogFailure& failure, const Args&... args) const {
    constexpr size_t index = detail::IndexOf<Events>(Name.View());
    static_assert(index != static_cast<size_t>(-1), "no event of that name in the table");
    constexpr const LogEvent& event = Events::kEvents[index];
    static_assert(event.failure == Attached::Failure, "this event carries no failure: use Log");
    static_assert(sizeof...(Args) == detail::ValueCount(event),
                  "the event's template takes another number of values");
    if (!logger_.IsEnabled(event.level)) return;
    logger_.Write(event.level, event.id, Render<index>(args...) + HeldBackText(held_back),
                  failure.Text());
  }

  bool IsEnabled(LogLevel level) const { return logger_.IsEnabled(level); }
  const Logger& GetLogger() const { return logger_; }

 private:
  // The event by its index in the table rather than by reference: an element of an array as a
  // template argument is beyond some compilers (clang 14, which builds the fuzz targets).
  template <size_t Index, class... Args>
  static std::string Render(const Args&... args) {
    static const MessageTemplate parsed(Events::kEvents[Index]);  // once per event, on first entry
    const detail::ErasedValue values[] = {detail::Erase(args)..., {nullptr, nullptr}};
    return parsed.Render(std::span(values, sizeof...(Args)));
  }

  Logger logger_;
};

}  // namespace trd::daemon::host::logging
