#include "agent/app/process_exit.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/serial_queue.h"

namespace trd::agent::app {
namespace {

std::atomic<bool> ending{false};

// Only the first caller goes on; every other waits for the process to end.
void TakeTheWayOut() {
  if (ending.exchange(true)) {
    for (;;) pause();
  }
}

}  // namespace

void ProcessExit::exit(int code, shared::TimeSpan flush) {
  TakeTheWayOut();
  shared::HelperLog::standardError().flush(flush);
  _exit(code);
}

void ProcessExit::terminate(shared::TimeSpan flush) {
  TakeTheWayOut();
  shared::HelperLog::standardError().flush(flush);
  signal(SIGTERM, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(SIGTERM);
  _exit(128 + SIGTERM);  // not reached
}

void TerminationSignal::BlockInEveryThread() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::unique_ptr<TerminationSignal> TerminationSignal::Start(std::function<void()> onTerm) {
  std::unique_ptr<TerminationSignal> t(new TerminationSignal());
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  t->signal_fd_ = signalfd(-1, &set, SFD_CLOEXEC);
  t->stop_fd_ = eventfd(0, EFD_CLOEXEC);
  if (t->signal_fd_ < 0 || t->stop_fd_ < 0) return nullptr;
  t->thread_ = std::thread([fd = t->signal_fd_, stop = t->stop_fd_, onTerm = std::move(onTerm)] {
    base::SetCurrentThreadName("com.qk.vrx.remote-desktop.agent.termination");
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      signalfd_siginfo info;
      if (read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) onTerm();
    }
  });
  return t;
}

TerminationSignal::~TerminationSignal() {
  if (stop_fd_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(stop_fd_, &one, sizeof one);
  }
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  if (signal_fd_ >= 0) close(signal_fd_);
  if (stop_fd_ >= 0) close(stop_fd_);
}

}  // namespace trd::agent::app
