#pragma once

// The system's sleep and wake notifications, from a notice source that a test or a person
// drives: a Unix seqpacket socket (mode 0600, only root may send) on which each connection
// carries one notice:
//
//   "can-sleep"       may the system sleep now?      -> acknowledged "allowed <n>"
//   "will-sleep"      the system is going to sleep   -> acknowledged "allowed <n>"
//   "will-not-sleep"  a sleep was called off
//   "powered-on"      the system woke
//
// The two questions carry a notification id <n> (the message argument); the receiver
// answers them with `AllowPowerChange(n)`, which sends the acknowledgement back to the sender
// and records it. `SendPowerNotice` is the sender's side.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/serial_queue.h"

namespace trd::platform::power {

// Message types of the power notifications.
inline constexpr uint32_t kMessageCanSystemSleep = 0xE0000270;
inline constexpr uint32_t kMessageSystemWillSleep = 0xE0000280;
inline constexpr uint32_t kMessageSystemWillNotSleep = 0xE0000290;
inline constexpr uint32_t kMessageSystemHasPoweredOn = 0xE0000300;

class PowerNotificationPort {
 public:
  static constexpr std::string_view kDefaultSocket =
      "/run/com.qk.vrx.remote-desktop/system-power.sock";
  using Callback = std::function<void(uint32_t message_type, intptr_t argument)>;

  // Starts listening on `socket_path` (a stale socket there is replaced); notices from peers
  // other than `sender` are refused unread. Null when the socket can't be made.
  static std::unique_ptr<PowerNotificationPort> Register(std::string socket_path, Callback callback,
                                                         uid_t sender = 0);
  // Stops listening and removes the socket; unanswered senders see their connection close.
  ~PowerNotificationPort();
  PowerNotificationPort(const PowerNotificationPort&) = delete;
  PowerNotificationPort& operator=(const PowerNotificationPort&) = delete;

  // Notices are delivered to the callback on `queue` from now on; null stops delivering
  // (what was already posted still runs). The queue must outlive its use here.
  void SetQueue(base::SerialQueue* queue);
  // Answers a can-sleep or will-sleep notice: 0, or kReturnNotFound for an unknown id.
  int32_t AllowPowerChange(intptr_t argument);
  // The acknowledgements given so far, as "<notice> <n> allowed".
  std::vector<std::string> Acknowledged() const;

 private:
  PowerNotificationPort() = default;
  void Run();
  void Handle(int connection);

  std::string path_;
  Callback callback_;
  uid_t sender_ = 0;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  mutable std::mutex mutex_;
  base::SerialQueue* queue_ = nullptr;
  intptr_t next_argument_ = 1;
  std::map<intptr_t, std::pair<int, std::string>> waiting_;  // argument -> (connection, notice)
  std::vector<std::string> acknowledged_;
};

// Sends one notice to the socket and, for "can-sleep" and "will-sleep", waits up to `wait`
// for the acknowledgement. Gives the answer ("allowed <n>"), "" for the notices that get
// none, or none when the socket isn't there or no answer came in time.
std::optional<std::string> SendPowerNotice(const std::string& socket_path, std::string_view notice,
                                           std::chrono::milliseconds wait);

}  // namespace trd::platform::power
