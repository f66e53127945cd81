// trd-launchd: plays the service manager's part for the console.
//
// With --jobs it runs the jobs an install left in /Library/LaunchDaemons and
// /Library/LaunchAgents, each from its job file (label, program arguments, standard error),
// which must be root's and writable by nobody else; --helper, --indicator and --daemon name a
// program in the place of a job file.
//
// The login window's agent: while nobody is signed in at the console it keeps the job
// "com.qk.vrx.remote-desktop.agent" of the domain "loginwindow/<asid>" running, in a
// login-window audit session of its own (this program's, where the kernel keeps audit
// sessions), started again (after the throttle) when it exits; once someone signs in it ends
// the job. Each login window loads the job again from its file.
//
// The indicator: every user signed in at the console (the console record's
// sessions) gets the job "com.qk.vrx.remote-desktop.indicator" of the domain "gui/<uid>",
// loaded at the sign-in and started at once, run as that user in that user's session (recorded
// in the session registry, with the session's display), started again after the throttle when
// it fails, and left stopped when it exits 0, until a kickstart; the sign-out ends and unloads
// it.
//
// "bootout" of a login window's or a user's job ends and unloads it until the next login
// window or sign-in, or a "bootstrap" of its domain with its job file.
//
// The daemon: the job "com.qk.vrx.remote-desktop.daemon" of the "system" domain, loaded from
// its job file (the system's, or --daemon-plist), run as root in a session of its own with its
// standard error appended to the file the job names, and started again after the throttle
// whenever it exits. "bootout" ends and unloads it, "bootstrap" of its job file reads the file
// again, loads and starts it.
//
// It answers launchctl's "print", "kickstart [-k]", "bootstrap" and "bootout" on its
// root-only socket (service_manager.h). SIGTERM or SIGINT end the jobs (the daemon's first, each
// given 20 s before SIGKILL) and then this program; every end of the daemon's job is logged with
// its exit code.
//
//   trd-launchd [--jobs] [--helper <agent executable>] [--indicator <indicator executable>]
//               [--daemon <daemon executable>] [--daemon-plist <job file>]
//               [--display <X display>] [--throttle <seconds>]
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/posix_files.h"
#include "platform/console/console_store.h"
#include "platform/launchd/audit_sessions.h"
#include "platform/launchd/crash_report.h"
#include "platform/launchd/job_file.h"
#include "platform/launchd/launchctl.h"
#include "platform/launchd/service_manager.h"
#include "platform/process/process_readings.h"

namespace {

using namespace trd::platform;
using Clock = std::chrono::steady_clock;

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

bool AtLoginWindow(const console::ConsoleStore& store) {
  auto reading = store.ReadConsoleUser();
  if (reading.status == console::ConsoleReadStatus::kNoRecord) return true;
  return reading.status == console::ConsoleReadStatus::kRecord &&
         reading.record.name == "loginwindow" &&
         (!reading.record.user_id || *reading.record.user_id == 0);
}

// The child's side of a start: records itself as the job before it runs the program, so the
// program is known from its first instruction on; then, for a user's job, becomes that user.
[[noreturn]] void RunJob(const launchd::JobRecord& job_record, std::optional<uint32_t> user,
                         const std::string& display, const std::vector<std::string>& arguments,
                         const launchd::AuditSessionRegistry& registry) {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGINT, SIG_DFL);
  auto start = process::ProcessReadings::StartTime(::getpid());
  launchd::JobRecord job = job_record;
  job.pid = ::getpid();
  job.start_time = start.value_or(0);
  if (!start || !registry.RegisterProcess(::getpid(), *start, job.audit_session_id) ||
      !registry.RegisterJob(job)) {
    _exit(1);
  }
  std::vector<std::string> environment{"PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
  if (!display.empty()) environment.push_back("DISPLAY=" + display);
  if (user) {
    // The user's own groups where the account is known; its id as its group otherwise.
    std::vector<char> buffer(16384);
    passwd pw{};
    passwd* found = nullptr;
    gid_t gid = *user;
    bool grouped = false;
    if (::getpwuid_r(*user, &pw, buffer.data(), buffer.size(), &found) == 0 && found) {
      gid = pw.pw_gid;
      grouped = ::initgroups(pw.pw_name, gid) == 0;
      environment.push_back(std::string("HOME=") + pw.pw_dir);
      environment.push_back(std::string("USER=") + pw.pw_name);
      environment.push_back(std::string("LOGNAME=") + pw.pw_name);
    }
    if ((!grouped && ::setgroups(0, nullptr) != 0) || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(*user, *user, *user) != 0) {
      _exit(1);
    }
  }
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  ::dup2(null, 0);
  ::dup2(null, 1);
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execve(argv[0], argv.data(), envp.data());
  std::fprintf(stderr, "trd-launchd: %s can't be run: %s\n", argv[0], std::strerror(errno));
  _exit(127);
}

// Ends a process: SIGTERM, 20 s (a service manager's usual time for a job to end), then
// SIGKILL; reaps it. Its wait status.
int EndProcess(pid_t pid) {
  ::kill(pid, SIGTERM);
  auto deadline = Clock::now() + std::chrono::seconds(20);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status;
}

// The exit code of a process that exited; none when a signal ended it.
std::optional<int> ExitCode(int status) {
  return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
}

// The code a job's end is logged and printed with: its exit code, or 128 + the signal.
int EndCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// As the system's crash reporter does: a job's process that a crash signal ended leaves a
// crash report (crash_report.h); where it went, or why it couldn't, is logged.
void ReportIfCrashed(int status, const std::string& program, pid_t pid, uid_t user,
                     const std::string& target) {
  const std::optional<int> signal = launchd::CrashSignal(status);
  if (!signal) return;
  const launchd::CrashedProcess crashed{program, pid,     user,
                                        target,  *signal, std::chrono::system_clock::now()};
  std::string why;
  if (auto path = launchd::ReportCrash(crashed, &why)) {
    std::fprintf(stderr, "trd-launchd: %s crashed (%s); its crash report is %s.\n", target.c_str(),
                 ::strsignal(*signal), path->c_str());
  } else {
    std::fprintf(stderr,
                 "trd-launchd: %s crashed (%s); its crash report couldn't be written: %s.\n",
                 target.c_str(), ::strsignal(*signal), why.c_str());
  }
}

const launchd::ServiceManagerAnswer kBootstrapFailed{5,
                                                     "Bootstrap failed: 5: Input/output error\n"};

// Where an agent's job comes from: its job file, read again at each load (so a file removed or
// changed counts from the next session on), or the program a flag named.
struct JobSource {
  std::string plist;  // the job file, the one "bootstrap" names
  std::string label;
  std::vector<std::string> program;  // a flag's program with its arguments; empty: the file's
  bool from_file = false;

  bool Enabled() const { return from_file || !program.empty(); }
  // The program and its arguments; none (the reason logged) when the job file can't be run.
  std::vector<std::string> Load() const {
    if (!from_file) return program;
    std::string why;
    std::optional<launchd::JobFile> job = launchd::JobFile::Read(plist, label, &why);
    if (!job) {
      std::fprintf(stderr, "trd-launchd: %s isn't loaded: %s.\n", label.c_str(), why.c_str());
      return {};
    }
    return job->arguments;
  }
};

// What "print" tells of a job.
struct JobState {
  std::string target;
  std::string path;
  std::string program;
  std::string domain;
  std::optional<int32_t> asid;  // the audit session of a login window's or user's job
  pid_t pid = 0;
  std::optional<int> last_exit;
};

std::string DescribeJob(const JobState& job) {
  std::string text = job.target + " = {\n";
  text += "\tactive count = " + std::string(job.pid != 0 ? "1" : "0") + "\n";
  text += "\tpath = " + job.path + "\n";
  text += std::string("\tstate = ") + (job.pid != 0 ? "running" : "not running") + "\n";
  text += "\tprogram = " + job.program + "\n";
  text += "\tdomain = " + job.domain + "\n";
  if (job.asid) text += "\tasid = " + std::to_string(*job.asid) + "\n";
  if (job.pid != 0) text += "\tpid = " + std::to_string(job.pid) + "\n";
  if (job.last_exit) text += "\tlast exit code = " + std::to_string(*job.last_exit) + "\n";
  return text + "}\n";
}

// The request's target when it is `verb` of a target that starts with `domain_kind` ("print
// loginwindow/..."); none otherwise.
std::optional<std::string_view> TargetOf(std::string_view request, std::string_view verb,
                                         std::string_view domain_kind) {
  if (request.substr(0, verb.size()) != verb) return std::nullopt;
  std::string_view target = request.substr(verb.size());
  if (target.substr(0, domain_kind.size()) != domain_kind) return std::nullopt;
  return target;
}

// ---------------------------------------------------------------------------------------------
// The users' indicator jobs

struct UserJob {
  uint32_t uid = 0;
  int32_t asid = 0;
  pid_t pid = 0;
  std::optional<int> last_exit;  // the last run's exit code; none while it never ended
  Clock::time_point not_before{};
  bool keep_stopped = false;  // it exited 0: no start until a kickstart
  bool loaded = false;        // its job file was read at the sign-in, or bootstrapped since
  std::vector<std::string> program;
};

class Indicators {
 public:
  Indicators(JobSource source, std::string display, int throttle,
             const launchd::AuditSessionRegistry& registry)
      : source_(std::move(source)),
        display_(std::move(display)),
        throttle_(throttle),
        registry_(registry) {}

  bool Enabled() const { return source_.Enabled(); }

  // Loads a job for every signed-in user, in the session the record gives, and unloads those
  // of users who left; a record that can't be read changes nothing.
  void Follow(const console::ConsoleStore& store) {
    if (!Enabled()) return;
    auto reading = store.ReadConsoleUser();
    if (reading.status == console::ConsoleReadStatus::kFailed) return;
    std::map<uint32_t, int32_t> signed_in;
    if (reading.status == console::ConsoleReadStatus::kRecord) {
      const auto& r = reading.record;
      for (const auto& s : r.sessions) {
        if (s.user_id == 0) continue;
        if (s.on_console || !signed_in.contains(s.user_id))
          signed_in[s.user_id] = s.audit_session_id;
      }
      if (r.user_id && *r.user_id != 0 && r.audit_session_id && !signed_in.contains(*r.user_id)) {
        signed_in[*r.user_id] = *r.audit_session_id;
      }
    }
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      auto user = signed_in.find(it->first);
      if (user == signed_in.end() || user->second != it->second.asid) {
        Stop(it->second);
        std::fprintf(stderr, "trd-launchd: unloaded %s.\n", Target(it->first).c_str());
        it = jobs_.erase(it);
      } else {
        ++it;
      }
    }
    for (const auto& [uid, asid] : signed_in) {
      if (jobs_.contains(uid)) continue;
      UserJob job;
      job.uid = uid;
      job.asid = asid;
      job.program = source_.Load();
      job.loaded = !job.program.empty();
      jobs_[uid] = job;
      if (job.loaded) {
        std::fprintf(stderr, "trd-launchd: loaded %s in session %d.\n", Target(uid).c_str(), asid);
      }
    }
  }

  // Reaps ended runs and starts what should run.
  void Tend() {
    for (auto& [uid, job] : jobs_) {
      int status = 0;
      if (job.pid != 0 && ::waitpid(job.pid, &status, WNOHANG) == job.pid) {
        ReportIfCrashed(status, job.program[0], job.pid, job.uid, Target(uid));
        Forget(job);
        job.last_exit = EndCode(status);
        // A run that ended by itself: again after the throttle, unless it succeeded.
        job.keep_stopped = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        job.not_before = Clock::now() + std::chrono::seconds(throttle_);
        std::fprintf(stderr, "trd-launchd: %s ended (%d).\n", Target(uid).c_str(), *job.last_exit);
      }
      if (job.loaded && job.pid == 0 && !job.keep_stopped && Clock::now() >= job.not_before) {
        Run(job);
      }
    }
  }

  launchd::ServiceManagerAnswer Answer(std::string_view request) {
    if (request.rfind("bootstrap gui/", 0) == 0) return Bootstrap(request);
    std::optional<std::string_view> target_text;
    std::string_view verb;
    for (std::string_view v : {"print ", "kickstart -k ", "kickstart ", "bootout "}) {
      if ((target_text = TargetOf(request, v, "gui/"))) {
        verb = v;
        break;
      }
    }
    std::optional<launchd::GuiTarget> target =
        target_text ? launchd::GuiTarget::Parse(*target_text) : std::nullopt;
    if (!target) return {64, "Unrecognized request.\n"};
    auto job = jobs_.find(target->user_id);
    if (target->label != launchd::kIndicatorLabel || job == jobs_.end() || !job->second.loaded) {
      return {launchd::kNoSuchJob,
              "Could not find service \"" + target->label +
                  "\" in domain for user gui: " + std::to_string(target->user_id) + "\n"};
    }
    if (verb == "print ") return {0, Describe(job->second)};
    if (verb == "bootout ") {
      Stop(job->second);
      job->second.loaded = false;
      std::fprintf(stderr, "trd-launchd: unloaded %s.\n", Target(job->first).c_str());
      return {0, ""};
    }
    if (verb == "kickstart -k " && job->second.pid != 0) Stop(job->second);
    if (job->second.pid == 0) Run(job->second);
    return job->second.pid != 0 ? launchd::ServiceManagerAnswer{0, ""}
                                : launchd::ServiceManagerAnswer{1, "The job couldn't start.\n"};
  }

  void StopAll() {
    for (auto& [uid, job] : jobs_) Stop(job);
    jobs_.clear();
  }

 private:
  static std::string Target(uint32_t uid) {
    return "gui/" + std::to_string(uid) + "/" + launchd::kIndicatorLabel;
  }

  // "bootstrap gui/<uid> <job file>": the signed-in user's job loaded again from its file and
  // started.
  launchd::ServiceManagerAnswer Bootstrap(std::string_view request) {
    for (auto& [uid, job] : jobs_) {
      if (request != "bootstrap gui/" + std::to_string(uid) + " " + source_.plist) continue;
      if (job.loaded) return kBootstrapFailed;
      job.program = source_.Load();
      if (job.program.empty()) return kBootstrapFailed;
      job.loaded = true;
      job.keep_stopped = false;
      job.not_before = {};
      std::fprintf(stderr, "trd-launchd: loaded %s in session %d.\n", Target(uid).c_str(),
                   job.asid);
      Run(job);
      return {0, ""};
    }
    return kBootstrapFailed;
  }

  std::string Describe(const UserJob& job) const {
    return DescribeJob({Target(job.uid), source_.plist, job.program[0],
                        "gui/" + std::to_string(job.uid), job.asid, job.pid, job.last_exit});
  }

  void Run(UserJob& job) {
    std::string display = display_;
    if (auto session = registry_.Session(job.asid); session && !session->display.empty()) {
      display = session->display;
    }
    job.keep_stopped = false;
    pid_t pid = ::fork();
    if (pid == 0) {
      launchd::JobRecord record{0,
                                0,
                                launchd::kIndicatorLabel,
                                "gui/" + std::to_string(job.uid),
                                job.asid,
                                launchd::kIndicatorPlist,
                                job.program[0]};
      RunJob(record, job.uid, display, job.program, registry_);
    }
    if (pid < 0) {
      job.not_before = Clock::now() + std::chrono::seconds(throttle_);
      return;
    }
    job.pid = pid;
    std::fprintf(stderr, "trd-launchd: started %s as %d.\n", Target(job.uid).c_str(), pid);
  }

  void Stop(UserJob& job) {
    if (job.pid == 0) return;
    const int status = EndProcess(job.pid);
    ReportIfCrashed(status, job.program[0], job.pid, job.uid, Target(job.uid));
    Forget(job);
    job.last_exit = ExitCode(status);
  }

  void Forget(UserJob& job) {
    registry_.ForgetJob(job.pid);
    registry_.ForgetProcess(job.pid);
    job.pid = 0;
  }

  JobSource source_;
  std::string display_;
  int throttle_;
  const launchd::AuditSessionRegistry& registry_;
  std::map<uint32_t, UserJob> jobs_;
};

// ---------------------------------------------------------------------------------------------
// The login window's agent job

class LoginWindowAgent {
 public:
  LoginWindowAgent(JobSource source, std::string display, int throttle,
                   const launchd::AuditSessionRegistry& registry)
      : source_(std::move(source)),
        display_(std::move(display)),
        throttle_(throttle),
        registry_(registry),
        // Where the kernel keeps audit sessions, the agent stays in this program's own (fork
        // and exec keep it) and that is the one the peer checks see, so the job is recorded in
        // it; the session's record is left to whoever owns that session.
        kernel_asid_(process::ProcessReadings::KernelAuditSession(::getpid())) {}

  bool Enabled() const { return source_.Enabled(); }

  // Reaps an ended run, follows the console (each new login window loads the job from its
  // file in a new session; a sign-in ends and unloads it) and starts what should run.
  void Tend(const console::ConsoleStore& store) {
    if (!Enabled()) return;
    int status = 0;
    if (pid_ != 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      std::fprintf(stderr, "trd-launchd: the agent %d ended (status %d).\n", pid_, status);
      ReportIfCrashed(status, program_[0], pid_, 0, Domain() + "/" + source_.label);
      last_exit_ = EndCode(status);
      Forget();
      not_before_ = Clock::now() + std::chrono::seconds(throttle_);
    }
    const bool at_login_window = AtLoginWindow(store);
    if (at_login_window && !at_login_window_) {
      if (kernel_asid_) {
        asid_ = *kernel_asid_;
      } else {
        asid_ = next_asid_++;
        registry_.RegisterSession(asid_, {0, display_});
      }
      program_ = source_.Load();
      loaded_ = !program_.empty();
    }
    if (!at_login_window && at_login_window_) {
      Stop();
      loaded_ = false;
      if (!kernel_asid_) registry_.ForgetSession(asid_);
    }
    at_login_window_ = at_login_window;
    if (loaded_ && pid_ == 0 && Clock::now() >= not_before_) Run();
  }

  // The answer when the request is about this job's domain; none otherwise.
  std::optional<launchd::ServiceManagerAnswer> Answer(std::string_view request) {
    if (!Enabled()) return std::nullopt;
    if (request.rfind("bootstrap loginwindow/", 0) == 0) {
      // At this login window, of its job file, while unloaded: loaded again and started.
      if (!at_login_window_ || loaded_ ||
          request != "bootstrap " + Domain() + " " + source_.plist) {
        return kBootstrapFailed;
      }
      program_ = source_.Load();
      if (program_.empty()) return kBootstrapFailed;
      loaded_ = true;
      not_before_ = {};
      Run();
      return launchd::ServiceManagerAnswer{0, ""};
    }
    std::optional<std::string_view> target;
    std::string_view verb;
    for (std::string_view v : {"print ", "kickstart -k ", "kickstart ", "bootout "}) {
      if ((target = TargetOf(request, v, "loginwindow/"))) {
        verb = v;
        break;
      }
    }
    if (!target) return std::nullopt;
    if (!at_login_window_ || !loaded_ || *target != Domain() + "/" + source_.label) {
      const std::string_view domain = target->substr(0, target->rfind('/'));
      return launchd::ServiceManagerAnswer{
          launchd::kNoSuchJob, "Could not find service \"" + source_.label + "\" in domain for " +
                                   std::string(domain) + "\n"};
    }
    if (verb == "print ") return launchd::ServiceManagerAnswer{0, Describe()};
    if (verb == "bootout ") {
      Stop();
      loaded_ = false;
      std::fprintf(stderr, "trd-launchd: unloaded %s/%s.\n", Domain().c_str(),
                   source_.label.c_str());
      return launchd::ServiceManagerAnswer{0, ""};
    }
    if (verb == "kickstart -k ") Stop();
    if (pid_ == 0) Run();
    return pid_ != 0 ? launchd::ServiceManagerAnswer{0, ""}
                     : launchd::ServiceManagerAnswer{1, "The job couldn't start.\n"};
  }

  void StopAll() {
    Stop();
    if (at_login_window_ && !kernel_asid_) registry_.ForgetSession(asid_);
  }

 private:
  std::string Domain() const { return "loginwindow/" + std::to_string(asid_); }

  std::string Describe() const {
    return DescribeJob({Domain() + "/" + source_.label, source_.plist, program_[0], Domain(), asid_,
                        pid_, last_exit_});
  }

  void Run() {
    pid_t pid = ::fork();
    if (pid == 0) {
      launchd::JobRecord job{0, 0, source_.label, Domain(), asid_, source_.plist, program_[0]};
      RunJob(job, std::nullopt, display_, program_, registry_);
    }
    if (pid < 0) {
      not_before_ = Clock::now() + std::chrono::seconds(throttle_);
      return;
    }
    pid_ = pid;
    std::fprintf(stderr, "trd-launchd: started the agent %d in %s.\n", pid, Domain().c_str());
  }

  void Stop() {
    if (pid_ == 0) return;
    const int status = EndProcess(pid_);
    ReportIfCrashed(status, program_[0], pid_, 0, Domain() + "/" + source_.label);
    last_exit_ = ExitCode(status);
    Forget();
  }

  void Forget() {
    registry_.ForgetJob(pid_);
    registry_.ForgetProcess(pid_);
    pid_ = 0;
  }

  JobSource source_;
  std::string display_;
  int throttle_;
  const launchd::AuditSessionRegistry& registry_;
  const std::optional<int32_t> kernel_asid_;
  int32_t next_asid_ = 100000;
  int32_t asid_ = 0;
  bool at_login_window_ = false;
  bool loaded_ = false;
  std::vector<std::string> program_;
  pid_t pid_ = 0;
  std::optional<int> last_exit_;
  Clock::time_point not_before_{};
};

// ---------------------------------------------------------------------------------------------
// The daemon's system job

class DaemonJob {
 public:
  // No job file: no daemon job, and requests about it go elsewhere. A `program` runs in the
  // place of the job file's, with its standard error in the daemon's log (the file isn't read).
  DaemonJob(std::string plist, std::string program, int throttle)
      : plist_(std::move(plist)), program_(std::move(program)), throttle_(throttle) {
    loaded_ = Enabled() && Load();
  }

  bool Enabled() const { return !plist_.empty(); }
  static std::string Target() { return std::string("system/") + launchd::kDaemonLabel; }

  void Tend() {
    int status = 0;
    if (pid_ != 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      last_exit_ = EndCode(status);
      std::fprintf(stderr, "trd-launchd: %s ended (%d).\n", Target().c_str(), *last_exit_);
      ReportIfCrashed(status, job_.arguments[0], pid_, 0, Target());
      pid_ = 0;
      not_before_ = Clock::now() + std::chrono::seconds(throttle_);
    }
    if (loaded_ && pid_ == 0 && Clock::now() >= not_before_) Run();
  }

  // The answer when the request is about this job; none otherwise.
  std::optional<launchd::ServiceManagerAnswer> Answer(std::string_view request) {
    if (!Enabled()) return std::nullopt;
    const std::string target = Target();
    const std::string bootstrap = "bootstrap system ";
    if (request.rfind(bootstrap, 0) == 0) {
      // Another file, a loaded job, or a file that can't be run: the tool's input/output error.
      if (request.substr(bootstrap.size()) != plist_ || loaded_ || !Load()) {
        return launchd::ServiceManagerAnswer{5, "Bootstrap failed: 5: Input/output error\n"};
      }
      loaded_ = true;
      not_before_ = {};
      Run();
      return launchd::ServiceManagerAnswer{0, ""};
    }
    const bool print = request == "print " + target;
    const bool bootout = request == "bootout " + target;
    const bool restart = request == "kickstart -k " + target;
    const bool start = request == "kickstart " + target;
    if (!print && !bootout && !restart && !start) return std::nullopt;
    if (!loaded_) {
      return launchd::ServiceManagerAnswer{
          launchd::kNoSuchJob, std::string("Could not find service \"") + launchd::kDaemonLabel +
                                   "\" in domain for system\n"};
    }
    if (print) return launchd::ServiceManagerAnswer{0, Describe()};
    if (bootout) {
      Stop();
      loaded_ = false;
      std::fprintf(stderr, "trd-launchd: unloaded %s.\n", target.c_str());
      return launchd::ServiceManagerAnswer{0, ""};
    }
    if (restart) Stop();
    if (pid_ == 0) Run();
    return pid_ != 0 ? launchd::ServiceManagerAnswer{0, ""}
                     : launchd::ServiceManagerAnswer{1, "The job couldn't start.\n"};
  }

  void StopAll() { Stop(); }

 private:
  // Reads the job file; what it names runs from the next start on.
  bool Load() {
    if (!program_.empty()) {
      job_ = {launchd::kDaemonLabel, {program_}, launchd::kDaemonLog};
      return true;
    }
    std::string why;
    std::optional<launchd::JobFile> job =
        launchd::JobFile::Read(plist_, launchd::kDaemonLabel, &why);
    if (!job) {
      std::fprintf(stderr, "trd-launchd: %s isn't loaded: %s.\n", Target().c_str(), why.c_str());
      return false;
    }
    job_ = std::move(*job);
    std::fprintf(stderr, "trd-launchd: loaded %s from %s.\n", Target().c_str(), plist_.c_str());
    return true;
  }

  std::string Describe() const {
    return DescribeJob(
        {Target(), plist_, job_.arguments[0], "system", std::nullopt, pid_, last_exit_});
  }

  void Run() {
    pid_t pid = ::fork();
    if (pid == 0) {
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::signal(SIGTERM, SIG_DFL);
      ::signal(SIGINT, SIG_DFL);
      ::setsid();
      int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      int log = job_.standard_error.empty()
                    ? -1
                    : ::open(job_.standard_error.c_str(),
                             O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(log >= 0 ? log : null, 2);
      ::closefrom(3);
      if (::chdir("/") != 0) _exit(1);
      std::vector<char*> argv;
      for (const std::string& a : job_.arguments) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      char path[] = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";
      char* envp[] = {path, nullptr};
      ::execve(argv[0], argv.data(), envp);
      std::fprintf(stderr, "trd-launchd: %s can't be run: %s\n", argv[0], std::strerror(errno));
      _exit(127);
    }
    if (pid < 0) {
      not_before_ = Clock::now() + std::chrono::seconds(throttle_);
      return;
    }
    pid_ = pid;
    std::fprintf(stderr, "trd-launchd: started %s as %d.\n", Target().c_str(), pid);
  }

  void Stop() {
    if (pid_ == 0) return;
    const int status = EndProcess(pid_);
    last_exit_ = ExitCode(status);
    ReportIfCrashed(status, job_.arguments[0], pid_, 0, Target());
    if (last_exit_) {
      std::fprintf(stderr, "trd-launchd: %s ended (%d).\n", Target().c_str(), *last_exit_);
    } else {
      std::fprintf(stderr, "trd-launchd: %s ended by a signal.\n", Target().c_str());
    }
    pid_ = 0;
  }

  std::string plist_;
  std::string program_;
  int throttle_;
  launchd::JobFile job_;
  bool loaded_ = false;
  pid_t pid_ = 0;
  std::optional<int> last_exit_;
  Clock::time_point not_before_{};
};

// ---------------------------------------------------------------------------------------------
// The socket launchctl asks on

trd::base::UniqueDescriptor Listen() {
  const std::string path = launchd::kServiceManagerSocket;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
  trd::base::UniqueDescriptor fd(
      ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return {};
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  mode_t old = ::umask(077);
  bool bound = ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::umask(old);
  if (!bound || ::chmod(path.c_str(), 0600) != 0 || ::listen(fd.Get(), 8) != 0) {
    std::fprintf(stderr, "trd-launchd: %s can't be served: %s\n", path.c_str(),
                 std::strerror(errno));
    return {};
  }
  return fd;
}

// One question per connection, from root only.
void Serve(int listener, DaemonJob& daemon, LoginWindowAgent& agent, Indicators& indicators) {
  for (;;) {
    trd::base::UniqueDescriptor client(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) return;
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(client.Get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != 0) {
      continue;
    }
    pollfd p{client.Get(), POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) continue;
    char request[512];
    ssize_t n = ::recv(client.Get(), request, sizeof request, 0);
    if (n <= 0) continue;
    const std::string_view asked(request, static_cast<size_t>(n));
    std::optional<launchd::ServiceManagerAnswer> answered = daemon.Answer(asked);
    if (!answered) answered = agent.Answer(asked);
    std::string answer = launchd::EncodeAnswer(answered ? *answered : indicators.Answer(asked));
    ::send(client.Get(), answer.data(), answer.size(), MSG_NOSIGNAL);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string helper, indicator, daemon_program, display, daemon_plist;
  int throttle = 10;
  bool jobs = argc > 1 && std::string_view(argv[1]) == "--jobs";
  const int first = jobs ? 2 : 1;
  bool usage = (argc - first) % 2 != 0;
  for (int i = first; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--helper")
      helper = argv[i + 1];
    else if (flag == "--indicator")
      indicator = argv[i + 1];
    else if (flag == "--daemon")
      daemon_program = argv[i + 1];
    else if (flag == "--daemon-plist")
      daemon_plist = argv[i + 1];
    else if (flag == "--display")
      display = argv[i + 1];
    else if (flag == "--throttle")
      throttle = std::atoi(argv[i + 1]);
    else
      usage = true;
  }
  if (usage || (!jobs && helper.empty() && indicator.empty() && daemon_program.empty() &&
                daemon_plist.empty())) {
    std::fputs(
        "Usage: trd-launchd [--jobs] [--helper <agent>] [--indicator <indicator>]\n"
        "                   [--daemon <daemon>] [--daemon-plist <job file>] [--display <display>] "
        "[--throttle <seconds>]\n",
        stderr);
    return 64;
  }
  if ((jobs || !daemon_program.empty()) && daemon_plist.empty()) {
    daemon_plist = launchd::kDaemonPlist;
  }
  JobSource agent_source{launchd::kAgentPlist, launchd::kAgentLabel, {}, jobs && helper.empty()};
  if (!helper.empty()) agent_source.program = {helper, "--login-window"};
  JobSource indicator_source{
      launchd::kIndicatorPlist, launchd::kIndicatorLabel, {}, jobs && indicator.empty()};
  if (!indicator.empty()) indicator_source.program = {indicator};
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);

  console::FileConsoleStore store(console::FileConsoleStore::kDefaultPath);
  launchd::AuditSessionRegistry registry;
  LoginWindowAgent agent(std::move(agent_source), display, throttle, registry);
  Indicators indicators(std::move(indicator_source), display, throttle, registry);
  DaemonJob daemon(daemon_plist, daemon_program, throttle);
  trd::base::UniqueDescriptor listener = Listen();
  while (!g_stop) {
    agent.Tend(store);
    indicators.Follow(store);
    indicators.Tend();
    daemon.Tend();
    if (listener) {
      pollfd p{listener.Get(), POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) Serve(listener.Get(), daemon, agent, indicators);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // The daemon first: it ends its sessions and its agents itself, with the jobs it watches
  // still there.
  daemon.StopAll();
  agent.StopAll();
  indicators.StopAll();
  ::unlink(launchd::kServiceManagerSocket);
  return 0;
}
