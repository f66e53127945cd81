#include "platform/syslog/system_log.h"

#include <syslog.h>

#include <string>

namespace trd::platform::syslog {

namespace {

int Level(Priority priority) { return priority == Priority::kInfo ? LOG_INFO : LOG_ERR; }

}  // namespace

const SystemLog& SystemLog::Open(std::string_view ident) {
  // openlog keeps the pointer it is given, so the identity lives as long as the
  // process.
  static const std::string* const kept = new std::string(ident);
  static const SystemLog* const log = [] {
    ::openlog(kept->c_str(), LOG_PID | LOG_NDELAY, LOG_USER);
    return new SystemLog();
  }();
  return *log;
}

bool SystemLog::Enabled(Priority priority) const {
  // A mask of 0 reads the current mask without changing it.
  return (::setlogmask(0) & LOG_MASK(Level(priority))) != 0;
}

void SystemLog::Write(Priority priority, std::string_view category,
                      std::string_view message) const {
  ::syslog(Level(priority), "%.*s: %.*s", static_cast<int>(category.size()), category.data(),
           static_cast<int>(message.size()), message.data());
}

}  // namespace trd::platform::syslog
