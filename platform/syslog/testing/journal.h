// Test support: the system log's entries of one identity, read back through
// journalctl from the journald that testing/with_journald.sh started.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace trd::platform::syslog::testing {

struct JournalEntry {
  int priority = 0;     // 6 info, 3 error
  std::string message;  // "<category>: <text>"
};

// True when this process runs inside with_journald.sh.
bool JournalAvailable();
std::vector<JournalEntry> JournalEntries(const std::string& ident);
// Waits (bounded) until an entry of `ident` holds `message` exactly; gives it.
std::optional<JournalEntry> WaitForJournal(
    const std::string& ident, const std::string& message,
    std::chrono::milliseconds limit = std::chrono::seconds(20));
// How many entries of `ident` hold `message` now.
int JournalCount(const std::string& ident, const std::string& message);

}  // namespace trd::platform::syslog::testing
