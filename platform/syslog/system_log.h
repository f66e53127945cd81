// The system log through syslog(3): one identity per process, entries at the
// information or error priority, each naming its category before the message.
// The message is always an argument of the format, never the format itself.
#pragma once

#include <string_view>

namespace trd::platform::syslog {

enum class Priority { kInfo, kError };

class SystemLog {
 public:
  // The process's log under `ident`, opened on the first call; later calls
  // give the same log whatever they name.
  static const SystemLog& Open(std::string_view ident);

  // Whether entries of `priority` pass the process's log mask; a caller can
  // skip building an entry that would not be written.
  bool Enabled(Priority priority) const;
  // Writes "<category>: <message>".
  void Write(Priority priority, std::string_view category, std::string_view message) const;

 private:
  SystemLog() = default;
};

}  // namespace trd::platform::syslog
