#include "daemon/update/installed_jobs.h"

#include <set>
#include <string_view>

#include "base/decimal.h"
#include "daemon/host/interop/failure.h"
#include "platform/launchd/launchctl.h"
#include "platform/packages/process_list.h"

namespace trd::daemon::update {

namespace {

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\r\v\f";
  size_t begin = s.find_first_not_of(kBlanks);
  if (begin == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(kBlanks);
  return s.substr(begin, end - begin + 1);
}

bool PlainDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// At most three fields split at spaces, runs of spaces being one separator; the third is the
// rest of the line.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t pos = 0;
  while (pos < line.size() && fields.size() < 3) {
    while (pos < line.size() && line[pos] == ' ') ++pos;
    if (pos >= line.size()) break;
    if (fields.size() == 2) {
      fields.push_back(line.substr(pos));
      break;
    }
    size_t end = line.find(' ', pos);
    if (end == std::string_view::npos) end = line.size();
    fields.push_back(line.substr(pos, end - pos));
    pos = end;
  }
  return fields;
}

}  // namespace

ToolRunner InstalledJobs::DefaultRunner() {
  return [](const std::string& path, const std::vector<std::string>& arguments) {
    return SystemTool::Run(path, arguments);
  };
}

InstalledJobs::InstalledJobs(ToolRunner run, Tools tools)
    : run_(std::move(run)), tools_(std::move(tools)) {
  if (!run_) throw host::interop::ArgumentException("run");
  if (tools_.launchctl.empty()) tools_.launchctl = platform::launchd::kLaunchctlPath;
  if (tools_.ps.empty()) tools_.ps = platform::packages::kPsPath;
}

InstalledJobs::JobResults InstalledJobs::RestartIndicators(
    const std::function<bool(uint32_t user_id)>& closed) const {
  if (!closed) throw host::interop::ArgumentException("closed");
  JobResults results;
  std::set<uint32_t> handled;
  for (const LoginWindow& window : LoginWindows()) {
    if (window.UserId == 0 || !handled.insert(window.UserId).second) continue;
    if (!closed(window.UserId)) continue;
    const std::string target =
        "gui/" + std::to_string(window.UserId) + "/" + std::string(kIndicatorLabel);
    if (!run_(tools_.launchctl, {"print", target}).Succeeded()) continue;  // not loaded there
    results.emplace_back(target, run_(tools_.launchctl, {"kickstart", "-k", target}).Succeeded());
  }
  return results;
}

InstalledJobs::JobResults InstalledJobs::StartWhatIsNotLoaded() const {
  JobResults results;
  const auto start_if_not_loaded = [&](const std::string& target, const std::string& domain,
                                       const std::string& plist) {
    if (run_(tools_.launchctl, {"print", target}).Succeeded()) return;  // loaded
    results.emplace_back(target, run_(tools_.launchctl, {"bootstrap", domain, plist}).Succeeded());
  };
  start_if_not_loaded(kDaemonTarget, "system", kDaemonPlist);
  for (const std::string& domain : LoginWindowDomains()) {
    start_if_not_loaded(domain + "/" + kAgentLabel, domain, kAgentPlist);
  }
  return results;
}

std::vector<std::string> InstalledJobs::LoginWindowDomains() const {
  std::vector<std::string> domains;
  for (const LoginWindow& window : LoginWindows()) {
    if (window.UserId == 0) domains.push_back("loginwindow/" + std::to_string(window.ProcessId));
  }
  return domains;
}

std::vector<InstalledJobs::LoginWindow> InstalledJobs::LoginWindows() const {
  ToolOutput listing = run_(tools_.ps, {"-axo", "pid=,uid=,comm="});
  if (!listing.Succeeded()) return {};
  return ParseLoginWindows(listing.Text);
}

std::vector<InstalledJobs::LoginWindow> InstalledJobs::ParseLoginWindows(
    std::string_view ps_output) {
  std::vector<LoginWindow> windows;
  size_t pos = 0;
  while (pos <= ps_output.size()) {
    size_t end = ps_output.find('\n', pos);
    if (end == std::string_view::npos) end = ps_output.size();
    std::string_view line = Trim(ps_output.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty()) continue;
    std::vector<std::string_view> f = Fields(line);
    if (f.size() != 3 || f[2] != platform::packages::kLoginWindowPath) continue;
    if (!PlainDigits(f[0]) || !PlainDigits(f[1])) continue;
    auto pid = base::ParseDecimal<int32_t>(f[0]);
    auto uid = base::ParseDecimal<uint32_t>(f[1]);
    if (!pid || !uid) continue;
    windows.push_back({*pid, *uid});
  }
  return windows;
}

}  // namespace trd::daemon::update
