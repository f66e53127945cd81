// Waiting in tests: one bound for everything a test waits for, and a wait for
// a condition that other threads or processes make true.
#ifndef TRD_BASE_TEST_WAIT_H_
#define TRD_BASE_TEST_WAIT_H_

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace trd::base::testing {

// Long enough that a loaded machine never reaches it (the sanitizer tree on every core of a
// busy machine included); only a hang does. A wait ends at its event, so the bound costs
// nothing when all is well. Below the 60 s a test case may take, so that a wait that failed
// is reported by the case itself rather than as its time-out.
inline constexpr std::chrono::seconds kGenerous{45};

// Waits until `done()` holds, checking it at once and then every `interval`,
// for at most `limit`. True when it held. For state that another thread or
// process changes where the test has no notice of the change to wait on; a
// check that something does not happen needs a window of its own instead.
template <typename Done>
bool WaitUntil(Done&& done, std::chrono::milliseconds limit = kGenerous,
               std::chrono::milliseconds interval = std::chrono::milliseconds(2)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(interval);
  }
  return true;
}

// Waits until `fd` has something to read, or its peer hung up, for at most until `deadline`.
// True when it has. A signal the process handles interrupts poll(2); the wait then goes on.
inline bool WaitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

}  // namespace trd::base::testing

#endif  // TRD_BASE_TEST_WAIT_H_
