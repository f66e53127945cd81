// Test support: the daemon's end of "indicator.sock" made of the daemon's own
// parts (its socket directory, listener with peer admission, and Hello/Welcome
// handshake), serving one indicator at a time in this process. What comes after
// the handshake is the test's: it sends statuses and clipboard texts and reads
// what the indicator sends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Ipc/local_ipc.pb.h"

namespace trd::indicator::testing {

namespace pb = tovanremotedesktop::ipc::v1;

class IndicatorDaemon {
 public:
  // Listens on "indicator.sock" in `directory` (root's, made when missing) and
  // admits only peers that run as `indicatorUser`.
  IndicatorDaemon(const std::string& directory, uint32_t indicatorUser);
  ~IndicatorDaemon();
  bool ok() const { return ok_; }

  // Handshakes accepted so far, and a wait for the n-th.
  int accepted() const;
  bool WaitForAccepted(int n, std::chrono::milliseconds limit = std::chrono::seconds(15));
  // Sends to the connection being served; false when there is none.
  bool Send(const pb::ServiceToIndicator& message);
  // The next message after the Hello, in arrival order.
  std::optional<pb::IndicatorToService> Next(
      std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Ends the connection being served.
  void Close();
  // Called on the daemon's thread for each message as it arrives (before Next
  // sees it); answers the way the daemon would, for example.
  void OnMessage(std::function<void(const pb::IndicatorToService&)> handler);

  struct State;

 private:
  std::shared_ptr<State> state_;
  bool ok_ = false;
};

}  // namespace trd::indicator::testing
