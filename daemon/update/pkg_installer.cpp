#include "daemon/update/pkg_installer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/posix_files.h"
#include "daemon/host/interop/failure.h"
#include "platform/process/tool_process.h"

namespace trd::daemon::update {

namespace {

using base::UniqueDescriptor;
using Clock = std::chrono::steady_clock;

// "yyyy-MM-ddTHH:mm:ss.fffffffZ" of now.
std::string UtcNowText() {
  const auto now = std::chrono::system_clock::now();
  const auto ticks =
      std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, 10000000>>>(
          now.time_since_epoch());
  const std::time_t seconds = static_cast<std::time_t>(ticks.count() / 10000000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%07lldZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<long long>(ticks.count() % 10000000));
  return text;
}

}  // namespace

PkgInstaller::PkgInstaller(std::shared_ptr<const UpdateFolder> folder, MakeCommand command)
    : folder_(std::move(folder)), command_(std::move(command)) {
  if (!folder_) throw host::interop::ArgumentException("folder");
  if (!command_) throw host::interop::ArgumentException("command");
}

PkgInstaller::Command PkgInstaller::Default(const std::string& package) {
  return {TRD_INSTALLER_PATH, {"-pkg", package, "-target", "/"}, "/"};
}

InstallerResult PkgInstaller::Run(const std::string& package, std::chrono::milliseconds limit) {
  if (package.empty()) throw host::interop::ArgumentException("installer");
  std::string transcript = UtcNowText() + " installing " + package + "\n";
  InstallerResult result = RunInner(command_(package), limit, transcript);
  Append(transcript);
  return result;
}

InstallerResult PkgInstaller::RunInner(const Command& command, std::chrono::milliseconds limit,
                                       std::string& transcript) {
  // A group of its own, so that a time-out ends every process it started.
  std::optional<platform::process::StartedTool> tool = platform::process::ToolProcess::Start(
      command.program, command.arguments, {.Directory = command.directory, .OwnGroup = true});
  if (!tool) {
    transcript += std::string("didn't start: ") + std::strerror(errno) + "\n";
    return {};
  }
  const pid_t pid = tool->Pid;
  const UniqueDescriptor out_read = std::move(tool->Output);
  const UniqueDescriptor err_read = std::move(tool->Errors);

  std::string text[2];
  bool open[2] = {true, true};
  int status = 0;
  bool exited = false;
  bool timed_out = false;
  const Clock::time_point deadline = Clock::now() + limit;
  Clock::time_point output_deadline = Clock::time_point::max();
  const auto drain = [&](int wait_ms) {
    pollfd fds[2] = {{open[0] ? out_read.Get() : -1, POLLIN, 0},
                     {open[1] ? err_read.Get() : -1, POLLIN, 0}};
    if (::poll(fds, 2, wait_ms) <= 0) return;
    char buffer[16384];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        text[i].append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        open[i] = false;
      }
    }
  };
  while (!exited) {
    const pid_t waited = ::waitpid(pid, &status, WNOHANG);
    if (waited == pid) {
      exited = true;
      break;
    }
    if (Clock::now() >= deadline) {
      timed_out = true;
      ::kill(-pid, SIGKILL);
      const Clock::time_point until = Clock::now() + kKilledExitLimit;
      while (::waitpid(pid, &status, WNOHANG) != pid && Clock::now() < until) drain(50);
      break;
    }
    drain(open[0] || open[1] ? 50 : 0);
    if (!open[0] && !open[1]) ::usleep(20000);
  }
  output_deadline = Clock::now() + kOutputEndLimit;
  while ((open[0] || open[1]) && Clock::now() < output_deadline) drain(50);
  if (open[0] || open[1]) {
    transcript += "its output didn't end within " + std::to_string(kOutputEndLimit.count()) +
                  " s of its exit: a process it started holds it\n";
  } else {
    transcript += text[0] + text[1];
  }
  if (timed_out || !WIFEXITED(status)) {
    transcript += "ended after " +
                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
                  " s\n";
    return {};
  }
  transcript += "exited with " + std::to_string(WEXITSTATUS(status)) + "\n";
  return {true, WEXITSTATUS(status)};
}

void PkgInstaller::Append(const std::string& text) const {
  UniqueDescriptor log(::open(folder_->PathOf(UpdateFolder::kInstallerLog).c_str(),
                              O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!log) return;  // the transcript is lost, the result is not
  size_t done = 0;
  while (done < text.size()) {
    ssize_t wrote = ::write(log.Get(), text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;
    done += static_cast<size_t>(wrote);
  }
}

}  // namespace trd::daemon::update
