// The audit sessions of processes, where the kernel keeps none, and what the stand-ins of the
// service manager ("launchctl", the login window's job runner) record of the processes they
// start: a root-only folder of small files.
//
//   session-<asid>   the session's user and display:  "uid=501\ndisplay=:7\n"
//   process-<pid>    "<start time> <asid>\n", written by whoever starts the process into the
//                    session (the login stand-in, "launchctl asuser" before it execs)
//   job-<pid>        the job a process runs: "start=<t>\nlabel=<l>\ndomain=<d>\nasid=<a>\n
//                    path=<p>\nprogram=<p>\n"
//
// A start time is the process's start in clock ticks since boot (platform/process), so a
// record never speaks for another process that later gets the same pid. The folder and every
// file must be root's and writable by nobody else, else they are not read.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trd::platform::launchd {

struct SessionRecord {
  uint32_t user_id = 0;
  std::string display;
  friend bool operator==(const SessionRecord&, const SessionRecord&) = default;
};

struct ProcessRecord {
  pid_t pid = 0;
  uint64_t start_time = 0;
  int32_t audit_session_id = 0;
  friend bool operator==(const ProcessRecord&, const ProcessRecord&) = default;
};

struct JobRecord {
  pid_t pid = 0;
  uint64_t start_time = 0;
  std::string label;
  std::string domain;
  int32_t audit_session_id = 0;
  std::string path;     // the job's property list
  std::string program;  // what it runs
  friend bool operator==(const JobRecord&, const JobRecord&) = default;
};

class AuditSessionRegistry {
 public:
  static constexpr const char* kDefaultPath = "/run/com.qk.vrx.remote-desktop/audit-sessions";

  explicit AuditSessionRegistry(std::string folder = kDefaultPath, uid_t owner = 0);

  // Writers (root): each record is written whole and renamed into place. False on failure.
  bool RegisterSession(int32_t asid, const SessionRecord& record) const;
  bool RegisterProcess(pid_t pid, uint64_t start_time, int32_t asid) const;
  bool RegisterJob(const JobRecord& job) const;
  void ForgetSession(int32_t asid) const;
  void ForgetProcess(pid_t pid) const;
  void ForgetJob(pid_t pid) const;

  std::optional<SessionRecord> Session(int32_t asid) const;
  // The session recorded for exactly this process (pid and start time).
  std::optional<int32_t> SessionOf(pid_t pid, uint64_t start_time) const;
  // The job recorded for exactly this process.
  std::optional<JobRecord> JobOf(pid_t pid, uint64_t start_time) const;
  // Every process record as it was written; their processes may be gone.
  std::vector<ProcessRecord> Processes() const;
  // Every session record, by audit session id, in no particular order.
  std::vector<std::pair<int32_t, SessionRecord>> Sessions() const;

  const std::string& folder() const { return folder_; }

 private:
  bool Write(const std::string& name, const std::string& text) const;
  std::optional<std::string> Read(const std::string& name) const;
  // The numbers of the record files named `prefix` + a number ("process-", "session-").
  template <class Number>
  std::vector<Number> Numbered(std::string_view prefix) const;
  std::optional<ProcessRecord> ReadProcess(pid_t pid) const;
  bool FolderTrusted() const;

  std::string folder_;
  uid_t owner_;
};

// The one place the peer checks learn a process's audit session: the kernel's where it keeps
// one, else the registry's record of that very process.
struct AuditSessions {
  static std::optional<int32_t> Of(pid_t pid, uint64_t start_time,
                                   const AuditSessionRegistry& registry);
};

}  // namespace trd::platform::launchd
