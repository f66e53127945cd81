#include "platform/syslog/testing/journal.h"

#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "base/test_wait.h"

namespace trd::platform::syslog::testing {

bool JournalAvailable() { return std::getenv("TRD_JOURNAL_NAMESPACE") != nullptr; }

std::vector<JournalEntry> JournalEntries(const std::string& ident) {
  std::vector<JournalEntry> entries;
  // The identity is the test's own constant; no shell word splitting applies to it.
  const std::string command =
      "journalctl --no-pager --all -o json SYSLOG_IDENTIFIER='" + ident + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return entries;
  std::string out;
  char buffer[65536];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ::pclose(pipe);
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    boost::system::error_code error;
    const boost::json::value v = boost::json::parse(out.substr(start, end - start), error);
    start = end + 1;
    if (error || !v.is_object()) continue;
    const auto& o = v.as_object();
    JournalEntry e;
    if (const auto* p = o.if_contains("PRIORITY"); p && p->is_string()) {
      e.priority = std::atoi(p->as_string().c_str());
    }
    if (const auto* m = o.if_contains("MESSAGE"); m && m->is_string()) {
      e.message = std::string(m->as_string());
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

std::optional<JournalEntry> WaitForJournal(const std::string& ident, const std::string& message,
                                           std::chrono::milliseconds limit) {
  std::optional<JournalEntry> found;
  base::testing::WaitUntil(
      [&] {
        for (const JournalEntry& e : JournalEntries(ident)) {
          if (e.message == message) found = e;
        }
        return found.has_value();
      },
      limit, std::chrono::milliseconds(50));
  return found;
}

int JournalCount(const std::string& ident, const std::string& message) {
  int n = 0;
  for (const JournalEntry& e : JournalEntries(ident)) n += e.message == message;
  return n;
}

}  // namespace trd::platform::syslog::testing
