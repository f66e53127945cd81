#include "platform/packages/process_list.h"

#include <dirent.h>

#include <algorithm>
#include <cstdio>

#include "base/decimal.h"
#include "platform/process/process_readings.h"

namespace trd::platform::packages {

std::vector<ProcessLine> ProcessList(const launchd::AuditSessionRegistry& registry,
                                     const std::string& proc) {
  std::vector<ProcessLine> lines;
  if (DIR* dir = ::opendir(proc.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      std::optional<pid_t> pid = base::ParseDecimal<pid_t>(entry->d_name);
      if (!pid || *pid <= 0) continue;
      // A process that ended while the list was read is left out.
      std::optional<uint32_t> uid = process::ProcessReadings::EffectiveUserId(*pid);
      if (!uid) continue;
      std::string command;
      if (std::optional<std::string> exe = process::ProcessReadings::Executable(*pid)) {
        command = *exe;
      } else {
        // Kernel threads run no executable: their name, as ps shows it.
        process::ProcessEntry process = process::ProcessEntry::Open(*pid);
        std::string name;
        if (!process.Valid() || process.Read("comm", name) != 0) continue;
        while (!name.empty() && name.back() == '\n') name.pop_back();
        command = "[" + name + "]";
      }
      lines.push_back({*pid, *uid, std::move(command)});
    }
    ::closedir(dir);
  }
  std::sort(lines.begin(), lines.end(),
            [](const ProcessLine& a, const ProcessLine& b) { return a.pid < b.pid; });
  auto sessions = registry.Sessions();
  std::sort(sessions.begin(), sessions.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [asid, record] : sessions) {
    lines.push_back({asid, record.user_id, kLoginWindowPath});
  }
  return lines;
}

std::string FormatProcessList(const std::vector<ProcessLine>& lines) {
  std::string text;
  char numbers[32];
  for (const ProcessLine& line : lines) {
    std::snprintf(numbers, sizeof numbers, "%5d %5u ", line.pid, line.uid);
    text += numbers;
    text += line.command;
    text += '\n';
  }
  return text;
}

}  // namespace trd::platform::packages
