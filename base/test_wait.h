// Waiting in tests: one bound for everything a test waits for, and a wait for
// a condition that other threads or processes make true.
#ifndef TRD_BASE_TEST_WAIT_H_
#define TRD_BASE_TEST_WAIT_H_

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

}  // namespace trd::base::testing

#endif  // TRD_BASE_TEST_WAIT_H_
