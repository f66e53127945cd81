#include "platform/launchd/crash_report.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "base/json/strict_json.h"
#include "base/posix_files.h"

namespace trd::platform::launchd {

namespace {

using base::UniqueDescriptor;

struct Text {
  std::string value;
  void Append(std::string_view s) { value.append(s); }
};

std::string ProcessName(const std::string& program) {
  const size_t slash = program.rfind('/');
  return slash == std::string::npos ? program : program.substr(slash + 1);
}

// The local time of `at` in `format`.
std::string LocalTime(std::chrono::system_clock::time_point at, const char* format) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  ::localtime_r(&t, &local);
  char text[64];
  const size_t n = std::strftime(text, sizeof text, format, &local);
  return std::string(text, n);
}

void Member(Text& out, const char* name, std::string_view value, bool first = false) {
  if (!first) out.Append(",");
  base::json::WriteJsonString(out, name);
  out.Append(":");
  base::json::WriteJsonString(out, value);
}

void Member(Text& out, const char* name, long long value) {
  out.Append(",");
  base::json::WriteJsonString(out, name);
  out.Append(":" + std::to_string(value));
}

// Opens `name` below `dir` as a folder, making it when it is missing; never through a link.
UniqueDescriptor OpenOrMakeFolder(int dir, const std::string& name, std::string* why) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    UniqueDescriptor fd(
        ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd) return fd;
    if (errno != ENOENT) break;
    if (::mkdirat(dir, name.c_str(), 0755) != 0 && errno != EEXIST) break;
  }
  *why = name + ": " + std::strerror(errno);
  return {};
}

}  // namespace

std::optional<int> CrashSignal(int status) {
  if (!WIFSIGNALED(status)) return std::nullopt;
  switch (const int signal = WTERMSIG(status)) {
    case SIGQUIT:
    case SIGILL:
    case SIGTRAP:
    case SIGABRT:
    case SIGBUS:
    case SIGFPE:
    case SIGSEGV:
    case SIGXCPU:
    case SIGXFSZ:
    case SIGSYS:
      return signal;
    default:
      return std::nullopt;
  }
}

std::string CrashReportName(const CrashedProcess& process, int attempt) {
  std::string name = ProcessName(process.program) + "-" + LocalTime(process.at, "%Y-%m-%d-%H%M%S");
  if (attempt > 0) name += "-" + std::to_string(attempt);
  return name + ".ips";
}

std::string CrashReportText(const CrashedProcess& process) {
  const std::string name = ProcessName(process.program);
  const std::string time = LocalTime(process.at, "%Y-%m-%d %H:%M:%S %z");
  const char* abbreviation = ::sigabbrev_np(process.signal);
  const char* description = ::sigdescr_np(process.signal);
  Text out;
  out.Append("{");
  Member(out, "app_name", name, /*first=*/true);
  Member(out, "name", name);
  Member(out, "timestamp", time);
  out.Append("}\n{");
  Member(out, "procName", name, /*first=*/true);
  Member(out, "procPath", process.program);
  Member(out, "pid", process.pid);
  Member(out, "userID", process.user);
  Member(out, "job", process.job);
  Member(out, "parentProc", "trd-launchd");
  Member(out, "captureTime", time);
  out.Append(",\"exception\":{");
  Member(out, "signal", abbreviation ? std::string("SIG") + abbreviation : std::string("?"),
         /*first=*/true);
  Member(out, "number", process.signal);
  Member(out, "description", description ? description : "");
  out.Append("}}\n");
  return out.value;
}

std::optional<std::string> WriteCrashReport(const std::string& base, const std::string& relative,
                                            const CrashedProcess& process, std::string* why) {
  UniqueDescriptor dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    *why = base + ": " + std::strerror(errno);
    return std::nullopt;
  }
  size_t start = 0;
  while (start < relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    const std::string name = relative.substr(start, end - start);
    start = end + 1;
    if (name.empty()) continue;
    dir = OpenOrMakeFolder(dir.Get(), name, why);
    if (!dir) return std::nullopt;
  }
  const std::string text = CrashReportText(process);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = CrashReportName(process, attempt);
    UniqueDescriptor file(::openat(dir.Get(), name.c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) {
      if (errno == EEXIST) continue;
      *why = name + ": " + std::strerror(errno);
      return std::nullopt;
    }
    size_t written = 0;
    while (written < text.size()) {
      const ssize_t n = ::write(file.Get(), text.data() + written, text.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        *why = name + ": " + std::strerror(errno);
        return std::nullopt;
      }
      written += static_cast<size_t>(n);
    }
    return base + "/" + relative + "/" + name;
  }
  *why = "every name for the report is taken";
  return std::nullopt;
}

std::optional<std::string> ReportCrash(const CrashedProcess& process, std::string* why) {
  if (process.user == 0) {
    return WriteCrashReport("/Library", "Logs/DiagnosticReports", process, why);
  }
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(process.user, &pw, buffer.data(), buffer.size(), &found) != 0 || !found ||
      pw.pw_dir == nullptr || pw.pw_dir[0] != '/') {
    *why = "user " + std::to_string(process.user) + " has no home folder";
    return std::nullopt;
  }
  const std::string home = pw.pw_dir;
  const std::string account = pw.pw_name;
  const gid_t gid = pw.pw_gid;
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) {
    *why = std::string("pipe: ") + std::strerror(errno);
    return std::nullopt;
  }
  UniqueDescriptor reader(pipe[0]);
  UniqueDescriptor writer(pipe[1]);
  const pid_t child = ::fork();
  if (child < 0) {
    *why = std::string("fork: ") + std::strerror(errno);
    return std::nullopt;
  }
  if (child == 0) {
    // As the user: nothing in a home folder is written with more than its owner may do.
    std::string result;
    if (::initgroups(account.c_str(), gid) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(process.user, process.user, process.user) != 0) {
      result = std::string("!can't become the user: ") + std::strerror(errno);
    } else {
      std::string failure;
      auto path = WriteCrashReport(home, "Library/Logs/DiagnosticReports", process, &failure);
      result = path ? *path : "!" + failure;
    }
    [[maybe_unused]] const ssize_t n = ::write(writer.Get(), result.data(), result.size());
    _exit(0);
  }
  writer.Reset();
  std::string answer;
  base::ReadUpTo(reader.Get(), 4096, answer);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (answer.empty() || answer[0] == '!') {
    *why = answer.empty() ? "the writer said nothing" : answer.substr(1);
    return std::nullopt;
  }
  return answer;
}

}  // namespace trd::platform::launchd
