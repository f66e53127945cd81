// Descriptors that a thread waiting in poll(2) can wait on beside its other descriptors: one that
// becomes readable when a signal is pending for the process, and one that another thread makes
// readable to wake it.
#pragma once

#include <initializer_list>
#include <optional>

#include "base/posix_files.h"

namespace trd::platform::events {

// The pending signals of a set, read as data. The signals must be blocked in every thread (see
// `BlockInThisThread`), else the kernel delivers them the usual way instead.
class SignalDescriptor {
 public:
  // None when the descriptor can't be made.
  static std::optional<SignalDescriptor> Open(std::initializer_list<int> signals);
  // Blocks the signals for the calling thread and for every thread it starts from then on.
  static void BlockInThisThread(std::initializer_list<int> signals);
  // Unblocks them for the calling thread.
  static void UnblockInThisThread(std::initializer_list<int> signals);

  int Get() const { return fd_.Get(); }
  // Takes one pending signal: its number, or none when none was pending or the read failed.
  std::optional<int> Take() const;

 private:
  explicit SignalDescriptor(int fd) : fd_(fd) {}
  base::UniqueDescriptor fd_;
};

// A wake-up for a thread that waits in poll: `Signal` makes the descriptor readable, and it stays
// readable from then on. Safe to signal from any thread, and from a signal handler.
class WakeEvent {
 public:
  // None when the descriptor can't be made.
  static std::optional<WakeEvent> Open();

  int Get() const { return fd_.Get(); }
  void Signal() const;

 private:
  explicit WakeEvent(int fd) : fd_(fd) {}
  base::UniqueDescriptor fd_;
};

}  // namespace trd::platform::events
