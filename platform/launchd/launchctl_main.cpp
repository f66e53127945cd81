// The stand-in of the service manager's command-line tool, with the verbs the daemon calls:
//
//   launchctl asuser <uid> <program> [arguments...]
//       runs the program in this same process (exec), inside the console session of the user:
//       the process is recorded in that session, and it gets the session's display.
//   launchctl procinfo <pid>
//       describes a process; a process that runs a job of the login window's domain gets the
//       job's block "loginwindow/<asid>/<label> = { ... }".
//   launchctl print gui/<uid>/<label>
//       describes a job of a user's domain; fails (113) when that job isn't loaded.
//   launchctl kickstart [-k] gui/<uid>/<label>
//       starts the job, or with -k ends a running instance first and starts it again.
//   launchctl print system/<label> | loginwindow/<asid>/<label>
//   launchctl kickstart [-k] system/<label> | loginwindow/<asid>/<label>
//   launchctl bootstrap system | loginwindow/<asid> | gui/<uid> <job file>
//       loads the job of that file into the domain and starts it.
//   launchctl bootout system/<label> | loginwindow/<asid>/<label> | gui/<uid>/<label>
//       ends the job and unloads it.
//
// All but asuser and procinfo are answered by the service manager's stand-in, trd-launchd.
// Only root may use it. Exit codes: 0 done, 1 refused or failed (or no service manager), 64
// usage, 113 no such job, 127 the program can't be run.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/decimal.h"
#include "platform/console/console_store.h"
#include "platform/launchd/audit_sessions.h"
#include "platform/launchd/service_manager.h"
#include "platform/process/process_readings.h"

namespace {

using trd::platform::launchd::AuditSessionRegistry;
using trd::platform::launchd::AuditSessions;
using trd::platform::process::ProcessReadings;

int Usage() {
  std::fputs(
      "Usage: launchctl asuser <uid> <program> [arguments...]\n"
      "       launchctl procinfo <pid>\n"
      "       launchctl print gui/<uid>/<label>\n"
      "       launchctl kickstart [-k] gui/<uid>/<label> | system/<label> |\n"
      "                                loginwindow/<asid>/<label>\n"
      "       launchctl print system/<label> | loginwindow/<asid>/<label>\n"
      "       launchctl bootstrap system | loginwindow/<asid> | gui/<uid> <job file>\n"
      "       launchctl bootout system/<label> | loginwindow/<asid>/<label> | gui/<uid>/<label>\n",
      stderr);
  return 64;
}

template <class T>
bool Parse(std::string_view s, T& out) {
  std::optional<T> value = trd::base::ParseDecimal<T>(s);
  if (value) out = *value;
  return value.has_value();
}

const char* RegistryPath() { return AuditSessionRegistry::kDefaultPath; }
const char* ConsolePath() { return trd::platform::console::FileConsoleStore::kDefaultPath; }

int AsUser(int argc, char** argv) {
  if (argc < 4) return Usage();
  uint32_t uid = 0;
  if (!Parse(argv[2], uid)) return Usage();
  // The console session of that user, from the console record.
  trd::platform::console::FileConsoleStore store(ConsolePath());
  auto reading = store.ReadConsoleUser();
  std::optional<int32_t> asid;
  if (reading.status == trd::platform::console::ConsoleReadStatus::kRecord) {
    const auto& r = reading.record;
    if (r.user_id == uid && r.audit_session_id) asid = r.audit_session_id;
    for (const auto& s : r.sessions) {
      if (!asid && s.user_id == uid) asid = s.audit_session_id;
    }
  }
  if (!asid || uid == 0) {
    std::fprintf(stderr, "launchctl asuser: user %u has no session.\n", uid);
    return 1;
  }
  AuditSessionRegistry registry(RegistryPath());
  auto start = ProcessReadings::StartTime(::getpid());
  if (!start || !registry.RegisterProcess(::getpid(), *start, *asid)) {
    std::fputs("launchctl asuser: the process can't be placed in the session.\n", stderr);
    return 1;
  }
  if (auto session = registry.Session(*asid); session && !session->display.empty()) {
    ::setenv("DISPLAY", session->display.c_str(), 1);
  }
  std::vector<char*> args(argv + 3, argv + argc);
  args.push_back(nullptr);
  ::execv(argv[3], args.data());
  int error = errno;
  registry.ForgetProcess(::getpid());
  std::fprintf(stderr, "launchctl asuser: %s can't be run: %s\n", argv[3], std::strerror(error));
  return 127;
}

int ProcInfo(int argc, char** argv) {
  if (argc != 3) return Usage();
  pid_t pid = 0;
  if (!Parse(argv[2], pid) || pid <= 0) return Usage();
  auto start = ProcessReadings::StartTime(pid);
  if (!start) {
    std::fprintf(stderr, "launchctl procinfo: no process %d.\n", pid);
    return 1;
  }
  AuditSessionRegistry registry(RegistryPath());
  std::string program = ProcessReadings::Executable(pid).value_or("(unknown)");
  auto asid = AuditSessions::Of(pid, *start, registry);
  std::printf("program path = %s\n", program.c_str());
  std::printf("pid = %d\n", pid);
  if (asid) std::printf("asid = %d\n", *asid);
  if (auto job = registry.JobOf(pid, *start)) {
    std::printf("%s/%s = {\n", job->domain.c_str(), job->label.c_str());
    std::printf("\tactive count = 1\n");
    std::printf("\tpath = %s\n", job->path.c_str());
    std::printf("\tstate = running\n");
    std::printf("\tprogram = %s\n", job->program.c_str());
    std::printf("\tdomain = %s\n", job->domain.c_str());
    std::printf("\tpid = %d\n", pid);
    std::printf("\tasid = %d\n", job->audit_session_id);
    std::printf("\tstart time = %llu\n", static_cast<unsigned long long>(job->start_time));
    std::printf("}\n");
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}

// A question for the service manager: its answer's text and exit code are the tool's.
int Ask(const std::string& request) {
  auto answer = trd::platform::launchd::AskServiceManager(request);
  if (!answer) {
    std::fputs("launchctl: the service manager didn't answer.\n", stderr);
    return 1;
  }
  std::fwrite(answer->text.data(), 1, answer->text.size(),
              answer->exit_code == 0 ? stdout : stderr);
  return std::fflush(stdout) == 0 ? answer->exit_code : 1;
}

// A target or domain passed on to the service manager: printable, no blank, at most 255 bytes.
bool Word(std::string_view text) {
  if (text.empty() || text.size() > 255) return false;
  for (char c : text) {
    if (c <= ' ' || c > '~') return false;
  }
  return true;
}

bool Target(std::string_view text) {
  return trd::platform::launchd::GuiTarget::Parse(text) ||
         ((text.rfind("system/", 0) == 0 || text.rfind("loginwindow/", 0) == 0) && Word(text));
}

int Print(int argc, char** argv) {
  if (argc != 3 || !Target(argv[2])) return Usage();
  return Ask(std::string("print ") + argv[2]);
}

int Kickstart(int argc, char** argv) {
  bool kill = argc == 4 && std::string_view(argv[2]) == "-k";
  if ((argc != 3 && !kill) || !Target(argv[argc - 1])) return Usage();
  return Ask(std::string(kill ? "kickstart -k " : "kickstart ") + argv[argc - 1]);
}

int Bootstrap(int argc, char** argv) {
  if (argc != 4 || !Word(argv[2]) || !Word(argv[3]) || argv[3][0] != '/') return Usage();
  return Ask(std::string("bootstrap ") + argv[2] + " " + argv[3]);
}

int Bootout(int argc, char** argv) {
  if (argc != 3 || !Target(argv[2])) return Usage();
  return Ask(std::string("bootout ") + argv[2]);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  if (::geteuid() != 0) {
    std::fputs("launchctl: this needs root.\n", stderr);
    return 1;
  }
  std::string_view verb = argv[1];
  if (verb == "asuser") return AsUser(argc, argv);
  if (verb == "procinfo") return ProcInfo(argc, argv);
  if (verb == "print") return Print(argc, argv);
  if (verb == "kickstart") return Kickstart(argc, argv);
  if (verb == "bootstrap") return Bootstrap(argc, argv);
  if (verb == "bootout") return Bootout(argc, argv);
  return Usage();
}
