#include "daemon/host/logging/log_event.h"

#include "daemon/host/interop/failure.h"

namespace trd::daemon::host::logging {

std::string LogFailure::Text() const {
  if (failure_ != nullptr) return interop::FailureText(*failure_);
  if (ptr_) return interop::FailureText(ptr_);
  return {};
}

namespace {

// The position among the values of a placeholder named `name`, by the event's argument names.
int PositionByName(std::string_view names, std::string_view name) {
  int position = 0;
  size_t start = 0;
  for (;;) {
    size_t comma = names.find(',', start);
    std::string_view item =
        names.substr(start, comma == std::string_view::npos ? comma : comma - start);
    if (item == name) return position;
    if (comma == std::string_view::npos) return -1;
    start = comma + 1;
    ++position;
  }
}

}  // namespace

std::string RenderMessage(const LogEvent& event, std::span<const detail::ErasedValue> values) {
  std::string_view t = event.message_template;
  std::string out;
  out.reserve(t.size() + 16 * values.size());
  int next = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (c == '{' && i + 1 < t.size() && t[i + 1] == '{') {
      out += '{';
      ++i;
      continue;
    }
    if (c == '}' && i + 1 < t.size() && t[i + 1] == '}') {
      out += '}';
      ++i;
      continue;
    }
    size_t close = c == '{' ? t.find('}', i) : std::string_view::npos;
    if (close == std::string_view::npos) {
      out += c;
      continue;
    }
    std::string_view hole = t.substr(i + 1, close - i - 1);
    std::string_view format;
    if (size_t colon = hole.find(':'); colon != std::string_view::npos) {
      format = hole.substr(colon + 1);
      hole = hole.substr(0, colon);
    }
    int position = event.arguments.empty() ? next++ : PositionByName(event.arguments, hole);
    if (position >= 0 && static_cast<size_t>(position) < values.size()) {
      values[position].append(out, values[position].value, format);
    } else {
      out += "(null)";
    }
    i = close;
  }
  return out;
}

}  // namespace trd::daemon::host::logging
