// trd-launchd: plays the service manager's part for the login window. While nobody is signed
// in at the console it keeps the login window's agent job running, as the job
// "com.qk.vrx.remote-desktop.agent" of the domain "loginwindow/<asid>" in a login-window
// audit session of its own (this program's, where the kernel keeps audit sessions), started
// again (after the throttle) when it exits; once someone signs in it ends the job. SIGTERM or
// SIGINT end the job and then this program.
//
//   trd-launchd --helper <agent executable> [--display <X display>] [--throttle <seconds>]
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/console/console_store.h"
#include "platform/launchd/audit_sessions.h"
#include "platform/launchd/launchctl.h"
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

struct Job {
  pid_t pid = 0;
  int32_t asid = 0;
};

pid_t Start(const std::string& helper, const std::string& display, int32_t asid,
            const launchd::AuditSessionRegistry& registry) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  // The child records itself as the job before it runs the agent, so the agent is known from
  // its first instruction on.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGINT, SIG_DFL);
  auto start = process::ProcessReadings::StartTime(::getpid());
  launchd::JobRecord job{::getpid(),
                         start.value_or(0),
                         launchd::kAgentLabel,
                         "loginwindow/" + std::to_string(asid),
                         asid,
                         launchd::kAgentPlist,
                         helper};
  if (!start || !registry.RegisterProcess(::getpid(), *start, asid) || !registry.RegisterJob(job))
    _exit(1);
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  ::dup2(null, 0);
  ::dup2(null, 1);
  std::string path_env = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";
  std::string display_env = "DISPLAY=" + display;
  char* envp[] = {path_env.data(), display.empty() ? nullptr : display_env.data(), nullptr};
  char* argv[] = {const_cast<char*>(helper.c_str()), const_cast<char*>("--login-window"), nullptr};
  ::execve(helper.c_str(), argv, envp);
  std::fprintf(stderr, "trd-launchd: %s can't be run: %s\n", helper.c_str(), std::strerror(errno));
  _exit(127);
}

void End(Job& job, const launchd::AuditSessionRegistry& registry) {
  if (job.pid == 0) return;
  ::kill(job.pid, SIGTERM);
  auto deadline = Clock::now() + std::chrono::seconds(5);
  int status = 0;
  while (::waitpid(job.pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(job.pid, SIGKILL);
      ::waitpid(job.pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  registry.ForgetJob(job.pid);
  registry.ForgetProcess(job.pid);
  job.pid = 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string helper, display;
  int throttle = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--helper")
      helper = argv[i + 1];
    else if (flag == "--display")
      display = argv[i + 1];
    else if (flag == "--throttle")
      throttle = std::atoi(argv[i + 1]);
    else
      helper.clear(), i = argc;
  }
  if (helper.empty() || argc % 2 == 0) {
    std::fputs("Usage: trd-launchd --helper <agent> [--display <display>] [--throttle <seconds>]\n",
               stderr);
    return 64;
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);

  console::FileConsoleStore store(console::FileConsoleStore::kDefaultPath);
  launchd::AuditSessionRegistry registry;
  Job job;
  int32_t next_asid = 100000;
  // Where the kernel keeps audit sessions, the agent stays in this program's own (fork and
  // exec keep it) and that is the one the peer checks see, so the job is recorded in it; the
  // session's record is left to whoever owns that session.
  const std::optional<int32_t> kernel_asid =
      process::ProcessReadings::KernelAuditSession(::getpid());
  Clock::time_point not_before{};
  bool was_at_login_window = false;
  while (!g_stop) {
    if (job.pid != 0) {
      int status = 0;
      if (::waitpid(job.pid, &status, WNOHANG) == job.pid) {
        std::fprintf(stderr, "trd-launchd: the agent %d ended (status %d).\n", job.pid, status);
        registry.ForgetJob(job.pid);
        registry.ForgetProcess(job.pid);
        job.pid = 0;
        not_before = Clock::now() + std::chrono::seconds(throttle);
      }
    }
    bool at_login_window = AtLoginWindow(store);
    if (at_login_window && !was_at_login_window) {
      // A new login window: a new audit session with the display.
      if (kernel_asid) {
        job.asid = *kernel_asid;
      } else {
        job.asid = next_asid++;
        registry.RegisterSession(job.asid, {0, display});
      }
    }
    if (!at_login_window && job.pid != 0) End(job, registry);
    if (!at_login_window && was_at_login_window && !kernel_asid) registry.ForgetSession(job.asid);
    was_at_login_window = at_login_window;
    if (at_login_window && job.pid == 0 && Clock::now() >= not_before) {
      job.pid = Start(helper, display, job.asid, registry);
      if (job.pid < 0)
        job.pid = 0;
      else
        std::fprintf(stderr, "trd-launchd: started the agent %d in loginwindow/%d.\n", job.pid,
                     job.asid);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  End(job, registry);
  if (was_at_login_window && !kernel_asid) registry.ForgetSession(job.asid);
  return 0;
}
