#include "platform/events/event_descriptors.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace trd::platform::events {
namespace {

sigset_t SetOf(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  return set;
}

}  // namespace

std::optional<SignalDescriptor> SignalDescriptor::Open(std::initializer_list<int> signals) {
  sigset_t set = SetOf(signals);
  int fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd < 0) return std::nullopt;
  return SignalDescriptor(fd);
}

void SignalDescriptor::BlockInThisThread(std::initializer_list<int> signals) {
  sigset_t set = SetOf(signals);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void SignalDescriptor::UnblockInThisThread(std::initializer_list<int> signals) {
  sigset_t set = SetOf(signals);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

std::optional<int> SignalDescriptor::Take() const {
  signalfd_siginfo info;
  ssize_t n;
  do {
    n = ::read(fd_.Get(), &info, sizeof info);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof info)) return std::nullopt;
  return static_cast<int>(info.ssi_signo);
}

std::optional<WakeEvent> WakeEvent::Open() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return std::nullopt;
  return WakeEvent(fd);
}

void WakeEvent::Signal() const {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd_.Get(), &one, sizeof one);
}

}  // namespace trd::platform::events
