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

MessageTemplate::MessageTemplate(const LogEvent& event) {
  std::string_view t = event.message_template;
  int next = 0;
  size_t run = 0;  // start of the current literal run
  auto flush = [&](size_t end) {
    if (end > run) {
      segments_.push_back({t.substr(run, end - run), -1, {}});
      literal_size_ += end - run;
    }
  };
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    bool doubled = i + 1 < t.size() && t[i + 1] == c;
    if ((c == '{' || c == '}') && doubled) {
      flush(i + 1);  // keeps one brace
      ++i;
      run = i + 1;
      continue;
    }
    if (c != '{') continue;
    size_t close = t.find('}', i);
    if (close == std::string_view::npos) break;
    flush(i);
    std::string_view hole = t.substr(i + 1, close - i - 1);
    std::string_view format;
    if (size_t colon = hole.find(':'); colon != std::string_view::npos) {
      format = hole.substr(colon + 1);
      hole = hole.substr(0, colon);
    }
    int position = event.arguments.empty() ? next++ : PositionByName(event.arguments, hole);
    segments_.push_back({{}, position < 0 ? -2 : position, format});
    i = close;
    run = close + 1;
  }
  flush(t.size());
}

std::string MessageTemplate::Render(std::span<const detail::ErasedValue> values) const {
  std::string out;
  out.reserve(literal_size_ + 16 * values.size());
  for (const Segment& s : segments_) {
    if (s.position == -1) {
      out += s.text;
    } else if (s.position >= 0 && static_cast<size_t>(s.position) < values.size()) {
      values[s.position].append(out, values[s.position].value, s.format);
    } else {
      out += "(null)";
    }
  }
  return out;
}

std::string HeldBackText(uint64_t held_back) {
  if (held_back == 0) return {};
  return " (" + std::to_string(held_back) + " more like it not written)";
}

std::string RenderMessage(const LogEvent& event, std::span<const detail::ErasedValue> values) {
  return MessageTemplate(event).Render(values);
}

}  // namespace trd::daemon::host::logging
