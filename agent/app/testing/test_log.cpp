#include "agent/app/testing/test_log.h"

#include <chrono>

#include "base/serial_queue.h"

namespace trd::agent::app::testing {
namespace {

class Sink final : public shared::HelperLogSink {
 public:
  explicit Sink(std::function<void(std::string_view)> write) : write_(std::move(write)) {}
  bool write(std::string_view bytes) override {
    write_(bytes);
    return true;
  }

 private:
  std::function<void(std::string_view)> write_;
};

}  // namespace

TestLog::TestLog() : lines_(std::make_shared<Lines>()) {
  auto lines = lines_;
  log_ = std::make_unique<shared::HelperLog>(
      std::make_unique<Sink>([lines](std::string_view bytes) {
        std::lock_guard guard(lines->mutex);
        lines->raw.emplace_back(bytes);
      }),
      shared::HelperLog::maxBytesPerProcess, 1, [] { return std::chrono::system_clock::now(); },
      shared::HelperLog::queueCapacity,
      std::make_shared<shared::UptimeDeadlineScheduler>(
          std::make_shared<base::SerialQueue>("test log")));
}

std::vector<LogEntry> TestLog::Entries() {
  log_->flush(std::chrono::seconds(5));
  std::vector<LogEntry> out;
  std::lock_guard guard(lines_->mutex);
  for (const std::string& raw : lines_->raw) {
    // time, level, process id, category and message, two blanks apart
    std::vector<std::string> parts;
    size_t start = 0;
    for (int i = 0; i < 4; ++i) {
      const size_t gap = raw.find("  ", start);
      if (gap == std::string::npos) break;
      parts.push_back(raw.substr(start, gap - start));
      start = gap + 2;
    }
    if (parts.size() < 4) continue;
    std::string message = raw.substr(start);
    while (!message.empty() && message.back() == '\n') message.pop_back();
    out.push_back({parts[1], parts[3], message});
  }
  return out;
}

std::vector<std::string> TestLog::Messages(const std::string& category) {
  std::vector<std::string> out;
  for (const auto& e : Entries()) {
    if (e.category == category) out.push_back(e.message);
  }
  return out;
}

bool TestLog::Has(const std::string& message) {
  for (const auto& e : Entries()) {
    if (e.message == message) return true;
  }
  return false;
}

}  // namespace trd::agent::app::testing
