// The indicator's log: whole sentences at two levels, handed to every part of
// the indicator as one small value whose copies share the same writer.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace trd::indicator {

class IndicatorLog {
 public:
  enum class Level { information, warning };
  using Write = std::function<void(Level, std::string_view)>;

  // The system log's identity of every line the indicator writes.
  static constexpr std::string_view subsystem = "com.qk.vrx.remote-desktop.indicator";

  explicit IndicatorLog(Write write) : write_(std::make_shared<const Write>(std::move(write))) {}

  // The log over the system log: information at the info priority, warnings at
  // the error priority, each line naming `category`.
  static IndicatorLog unified(std::string category);

  void information(std::string_view message) const { (*write_)(Level::information, message); }
  void warning(std::string_view message) const { (*write_)(Level::warning, message); }

 private:
  std::shared_ptr<const Write> write_;
};

}  // namespace trd::indicator
