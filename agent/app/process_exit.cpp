#include "agent/app/process_exit.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>

#include "base/leak_check.h"
#include "base/serial_queue.h"
#include "platform/events/event_descriptors.h"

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

void ProcessExit::exit(int code, std::chrono::nanoseconds flush) {
  TakeTheWayOut();
  base::CheckLeaksBeforeExit();
  shared::HelperLog::standardError().flush(flush);
  _exit(code);
}

void ProcessExit::terminate(std::chrono::nanoseconds flush) {
  TakeTheWayOut();
  shared::HelperLog::standardError().flush(flush);
  signal(SIGTERM, SIG_DFL);
  platform::events::SignalDescriptor::UnblockInThisThread({SIGTERM});
  raise(SIGTERM);
  _exit(128 + SIGTERM);  // not reached
}

void TerminationSignal::BlockInEveryThread() {
  platform::events::SignalDescriptor::BlockInThisThread({SIGTERM});
}

struct TerminationSignal::Descriptors {
  platform::events::SignalDescriptor signals;
  platform::events::WakeEvent stop;
};

std::unique_ptr<TerminationSignal> TerminationSignal::Start(std::function<void()> onTerm) {
  std::optional<platform::events::SignalDescriptor> signals =
      platform::events::SignalDescriptor::Open({SIGTERM});
  std::optional<platform::events::WakeEvent> stop = platform::events::WakeEvent::Open();
  if (!signals || !stop) return nullptr;
  std::unique_ptr<TerminationSignal> t(new TerminationSignal());
  t->descriptors_ =
      std::make_shared<Descriptors>(Descriptors{std::move(*signals), std::move(*stop)});
  t->thread_ = std::thread([d = t->descriptors_, onTerm = std::move(onTerm)] {
    base::SetCurrentThreadName("com.qk.vrx.remote-desktop.agent.termination");
    for (;;) {
      pollfd fds[2] = {{d->signals.Get(), POLLIN, 0}, {d->stop.Get(), POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (d->signals.Take()) onTerm();
    }
  });
  return t;
}

TerminationSignal::~TerminationSignal() {
  if (descriptors_) descriptors_->stop.Signal();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

}  // namespace trd::agent::app
