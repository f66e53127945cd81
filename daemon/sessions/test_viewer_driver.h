#pragma once

#include <sys/types.h>

#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace trd::daemon::sessions::testing {

// Private network namespace for a test process: only loopback, up. Call
// before any thread starts. Returns false (and changes nothing) when the
// process may not make one.
bool EnterPrivateNetwork(std::string* error);

// Runs tools/viewer/driver.mjs (headless Chromium with the test viewer page)
// as a child process and talks to it in JSON lines.
class TestViewerDriver {
 public:
  TestViewerDriver() = default;
  ~TestViewerDriver();

  // Starts the driver and waits for the page. False with a reason when the
  // browser can't start. With `page`, the browser opens that address instead of the test
  // viewer (see tools/viewer/driver.mjs for its requests).
  bool Start(std::string* unavailable, const std::string& page = {});

  // Sends a request and waits for its answer; throws on an error answer or a
  // time-out.
  boost::json::value Request(boost::json::object request,
                             std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Waits for a page event matching `match`; earlier events are kept.
  std::optional<boost::json::object> WaitEvent(
      const std::function<bool(const boost::json::object&)>& match,
      std::chrono::milliseconds timeout);

  // Page events are also handed to this (from the reader thread) as they come. Once it
  // returns, an earlier handler is no longer called; a handler must not call OnEvent.
  void OnEvent(std::function<void(const boost::json::object&)> handler);

  void Stop();

  // The driver's process (the browser runs below it).
  pid_t Pid() const { return pid_; }

 private:
  void ReadLoop();
  pid_t pid_ = -1;
  // The driver's temporary folder (its TMPDIR): the browser and its driver keep their profile
  // and sockets there, and a browser that was killed leaves them behind; removed by Stop.
  std::string tmp_dir_;
  int to_child_ = -1;
  int from_child_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<boost::json::object> events_;
  std::map<int64_t, boost::json::object> replies_;
  std::mutex handler_mutex_;
  std::function<void(const boost::json::object&)> handler_;
  bool ended_ = false;
  int64_t next_id_ = 1;
};

}  // namespace trd::daemon::sessions::testing
