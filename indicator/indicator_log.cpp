#include "indicator/indicator_log.h"

#include "platform/syslog/system_log.h"

namespace trd::indicator {

IndicatorLog IndicatorLog::unified(std::string category) {
  const platform::syslog::SystemLog& log = platform::syslog::SystemLog::Open(subsystem);
  return IndicatorLog([&log, category = std::move(category)](Level level, std::string_view text) {
    const auto priority = level == Level::information ? platform::syslog::Priority::kInfo
                                                      : platform::syslog::Priority::kError;
    if (!log.Enabled(priority)) return;
    log.Write(priority, category, text);
  });
}

}  // namespace trd::indicator
