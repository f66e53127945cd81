// The system's crash reporter, as the service manager's stand-in plays it: when a process of
// one of its jobs ends on a signal that crashes a program (one whose default action is to dump
// core: a bad access, an abort, an illegal instruction...), a crash report is left where the
// system leaves its own, so that whatever counts crash reports finds it. A root job's report goes
// to "/Library/Logs/DiagnosticReports", a user's job's to "Library/Logs/DiagnosticReports" of
// that user's home folder, written as that user.
//
// A report is named "<process>-<YYYY-MM-DD-HHMMSS>.ips" (the process being the executable's file
// name, the time local), with "-<n>" before the extension when that name is taken. It holds
// two JSON documents, one a line: a header naming the process and the time, then the body with
// the process, its job, its user, the signal and the time it was reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

namespace trd::platform::launchd {

inline constexpr char kSystemCrashReports[] = "/Library/Logs/DiagnosticReports";

struct CrashedProcess {
  std::string program;  // the executable's path
  pid_t pid = 0;
  uid_t user = 0;
  std::string job;  // the job's target, "system/<label>" or "gui/<uid>/<label>"
  int signal = 0;
  std::chrono::system_clock::time_point at;
};

// The signal that crashed a process that ended with `status` (as waitpid gives it); none when
// it exited, or a signal that only ends a program (SIGTERM, SIGKILL, SIGINT...) ended it.
std::optional<int> CrashSignal(int status);

// The report's file name for `attempt` (0 for the first; n gives "-<n>" before ".ips").
std::string CrashReportName(const CrashedProcess& process, int attempt);

// The report's text.
std::string CrashReportText(const CrashedProcess& process);

// Writes the report into the folder `relative` ("Library/Logs/DiagnosticReports") below the
// folder `base` (its missing folders made, mode 0755), never through a link; a report never
// replaces another. The report's path, or none (with `why`) when it couldn't be written.
std::optional<std::string> WriteCrashReport(const std::string& base, const std::string& relative,
                                            const CrashedProcess& process, std::string* why);

// Leaves the report of a crashed job's process: a root job's in the system's folder, a user's
// job's in that user's home folder, written by a child process that is that user. The report's
// path, or none (with `why`).
std::optional<std::string> ReportCrash(const CrashedProcess& process, std::string* why);

}  // namespace trd::platform::launchd
