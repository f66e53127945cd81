#include "agent/capture/fresh_grants.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <vector>

#include "agent/capture/capture_permissions.h"
#include "base/time_text.h"
#include "platform/process/process_handle.h"
#include "platform/process/process_readings.h"

extern char** environ;

namespace trd::agent::capture {

namespace {

constexpr char kCategory[] = "Grants";

// Waits up to `limit` for the child to end; gives its wait status if it did.
std::optional<int> WaitFor(pid_t pid, const platform::process::ProcessHandle& handle,
                           std::chrono::nanoseconds limit) {
  const int64_t ms = limit.count() / 1'000'000;
  if (handle.Valid()) {
    handle.WaitForExit(std::chrono::milliseconds(ms));
  } else {
    for (int64_t waited = 0; waited < ms; waited += 10) {
      int status;
      if (waitpid(pid, &status, WNOHANG) == pid) return status;
      usleep(10'000);
    }
  }
  int status;
  if (waitpid(pid, &status, WNOHANG) == pid) return status;
  return std::nullopt;
}

std::string ReadAll(int fd) {
  std::string text;
  char buffer[256];
  // The child has ended; what it wrote is in the pipe. A descendant that kept
  // the pipe open must not hold us, so the descriptor is read without blocking.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  while (text.size() < 4096) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  return text;
}

std::optional<bool> ConsentValue(FreshGrants::ConsentAnswer answer) {
  switch (answer) {
    case FreshGrants::ConsentAnswer::on:
      return true;
    case FreshGrants::ConsentAnswer::off:
      return false;
    default:
      return std::nullopt;
  }
}

}  // namespace

std::string FreshGrants::SelfExecutable() {
  return platform::process::ProcessReadings::SelfExecutable().value_or("");
}

void FreshGrants::writeCheck(bool consent, int fd) {
  // Each field its own write, straight to the descriptor, so the Screen
  // Recording answer is out before the consent library is touched.
  const char* screen = SystemScreenRecordingAuthorizer().hasAccess() ? "1" : "0";
  [[maybe_unused]] ssize_t n = write(fd, screen, 1);
  if (consent) {
    std::optional<bool> on = TccAccess::remoteDesktopOn();
    const char* field = on ? (*on ? " 1" : " 0") : " -";
    n = write(fd, field, 2);
  }
  n = write(fd, "\n", 1);
}

std::optional<FreshGrants::ChildAnswer> FreshGrants::parse(std::string_view text,
                                                           CheckEnding ending) {
  std::vector<std::string_view> pieces;
  size_t at = 0;
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (at < text.size()) {
    while (at < text.size() && space(text[at])) ++at;
    size_t end = at;
    while (end < text.size() && !space(text[end])) ++end;
    if (end > at) pieces.push_back(text.substr(at, end - at));
    at = end;
  }
  if (pieces.empty() || pieces.size() > 2) return std::nullopt;
  ChildAnswer answer;
  if (pieces[0] == "1") {
    answer.screenRecording = true;
  } else if (pieces[0] != "0") {
    return std::nullopt;
  }
  if (pieces.size() == 1) {
    answer.consent =
        ending == CheckEnding::ended ? ConsentAnswer::unreadable : ConsentAnswer::unanswered;
    return answer;
  }
  if (pieces[1] == "-") {
    answer.consent = ConsentAnswer::unreadable;
  } else if (pieces[1] == "1" || pieces[1] == "0") {
    answer.consent = ending != CheckEnding::exited ? ConsentAnswer::unanswered
                     : pieces[1] == "1"            ? ConsentAnswer::on
                                                   : ConsentAnswer::off;
  } else {
    return std::nullopt;
  }
  return answer;
}

std::optional<FreshGrants::ChildAnswer> FreshGrants::runCheck(const std::string& argument,
                                                              shared::HelperLog& log,
                                                              const std::string& executable) {
  if (executable.empty()) return std::nullopt;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    log.warning(kCategory,
                "The grants check didn't start: " +
                    shared::HelperLog::describe(std::error_code(errno, std::system_category())) +
                    ".");
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The child starts with default dispositions and nothing blocked: a SIGTERM
  // the agent ignores or blocks must still end it.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::string program = executable;
  std::string arg = argument;
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, executable.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    log.warning(kCategory,
                "The grants check didn't start: " +
                    shared::HelperLog::describe(std::error_code(spawned, std::system_category())) +
                    ".");
    return std::nullopt;
  }
  const platform::process::ProcessHandle child = platform::process::ProcessHandle::Open(pid);
  std::optional<ChildAnswer> answer;
  if (std::optional<int> status = WaitFor(pid, child, checkTimeout)) {
    CheckEnding ending = CheckEnding::exited;
    if (WIFEXITED(*status) && WEXITSTATUS(*status) != 0) {
      ending = CheckEnding::ended;
      log.warning(kCategory,
                  fmt::format("The grants check ended with status {}.", WEXITSTATUS(*status)));
    } else if (WIFSIGNALED(*status)) {
      ending = CheckEnding::ended;
      log.warning(kCategory,
                  fmt::format("The grants check ended with signal {}.", WTERMSIG(*status)));
    }
    answer = parse(ReadAll(out[0]), ending);
  } else {
    kill(pid, SIGTERM);
    log.warning(kCategory, "The grants check didn't exit within " +
                               base::SecondsText(checkTimeout) + ": ended it.");
    if (WaitFor(pid, child, terminateGrace)) {
      answer = parse(ReadAll(out[0]), CheckEnding::timedOut);
    } else {
      // Never left behind: killed and reaped.
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  close(out[0]);
  return answer;
}

std::optional<bool> FreshGrants::remoteDesktopByNewProcess(shared::HelperLog& log,
                                                           const std::string& executable) {
  std::optional<ChildAnswer> answer = runCheck(grantsCheckArgument, log, executable);
  if (!answer) return std::nullopt;
  return ConsentValue(answer->consent);
}

std::shared_ptr<FreshGrants> FreshGrants::system(
    shared::HelperLog& log, std::shared_ptr<shared::DeadlineScheduler> scheduler,
    std::string executable) {
  std::optional<ChildAnswer> first = runCheck(grantsCheckArgument, log, executable);
  std::optional<bool> atStart;
  bool pending = false;
  if (first && (first->consent == ConsentAnswer::on || first->consent == ConsentAnswer::off)) {
    atStart = first->consent == ConsentAnswer::on;
  } else if (first && first->consent == ConsentAnswer::unreadable) {
    log.warning(kCategory,
                "The Remote Desktop consent can't be read here: the onboarding offers its list "
                "without waiting for it.");
  } else {
    pending = true;
    log.warning(kCategory,
                "The Remote Desktop consent wasn't read at the start: the next checks read it.");
  }
  Check check = [&log, executable](bool consent) -> std::optional<Answer> {
    std::optional<ChildAnswer> answer =
        runCheck(consent ? grantsCheckArgument : screenRecordingCheckArgument, log, executable);
    if (!answer) return std::nullopt;
    return Answer{answer->screenRecording, ConsentValue(answer->consent)};
  };
  return std::make_shared<FreshGrants>(atStart, pending, std::move(scheduler), std::move(check));
}

FreshGrants::FreshGrants(std::optional<bool> remoteDesktopAtStart, bool consentPending,
                         std::shared_ptr<shared::DeadlineScheduler> scheduler, Check check)
    : check_(std::move(check)), scheduler_(std::move(scheduler)) {
  state_.reading =
      shared::FreshGrantsReading(std::nullopt, remoteDesktopAtStart, remoteDesktopAtStart);
  state_.pendingTries = consentPending && !remoteDesktopAtStart ? pendingTries : 0;
  const shared::UptimeInstant now = scheduler_->now();
  timing_ = {shared::adding(now, fastWindow), now};
}

shared::FreshGrantsReading FreshGrants::reading() const {
  std::lock_guard lock(stateMutex_);
  return state_.reading;
}

FreshGrants::CheckResult FreshGrants::checkNow() {
  bool consent;
  {
    std::lock_guard lock(stateMutex_);
    consent = state_.reading.remoteDesktopAtStart.has_value() || state_.pendingTries > 0;
  }
  std::optional<Answer> answer = check_(consent);
  bool changed;
  bool everythingOn;
  {
    std::lock_guard lock(stateMutex_);
    const shared::FreshGrantsReading before = state_.reading;
    shared::FreshGrantsReading& r = state_.reading;
    if (!answer) {
      if (state_.pendingTries > 0) --state_.pendingTries;
    } else {
      r.screenRecording = answer->screenRecording;
      if (answer->remoteDesktop) {
        if (r.remoteDesktopAtStart || state_.pendingTries >= 1) {
          if (state_.pendingTries >= 1) {
            // Read late: the consent at start counts as off, so a consent that
            // is on now needs a new agent.
            r.remoteDesktopAtStart = false;
            state_.pendingTries = 0;
          }
          r.remoteDesktop = answer->remoteDesktop;
        }
      } else if (state_.pendingTries > 0) {
        --state_.pendingTries;
      }
    }
    changed = !(r == before);
    everythingOn = r.screenRecording == true && r.remoteDesktop != false;
  }
  std::lock_guard lock(timingMutex_);
  const bool fast = scheduler_->now() < timing_.fastUntil && !everythingOn;
  return {changed, fast ? fastInterval : slowInterval};
}

void FreshGrants::start(std::function<void()> onChange) {
  onChange_ = std::move(onChange);
  std::weak_ptr<FreshGrants> weak = weak_from_this();
  scheduler_->schedule(scheduler_->now(), [weak] {
    if (auto self = weak.lock()) self->tick();
  });
}

void FreshGrants::tick() {
  bool due;
  {
    std::lock_guard lock(timingMutex_);
    due = scheduler_->now() >= timing_.nextCheck;
  }
  if (due) {
    CheckResult result = checkNow();
    {
      std::lock_guard lock(timingMutex_);
      timing_.nextCheck = shared::adding(scheduler_->now(), result.next);
    }
    if (result.changed && onChange_) onChange_();
  }
  std::weak_ptr<FreshGrants> weak = weak_from_this();
  scheduler_->schedule(shared::adding(scheduler_->now(), fastInterval), [weak] {
    if (auto self = weak.lock()) self->tick();
  });
}

void FreshGrants::hurry() {
  const shared::UptimeInstant now = scheduler_->now();
  std::lock_guard lock(timingMutex_);
  timing_.fastUntil = std::max(timing_.fastUntil, shared::adding(now, fastWindow));
  timing_.nextCheck = std::min(timing_.nextCheck, now);
}

}  // namespace trd::agent::capture
