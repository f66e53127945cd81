// A viewer's Ctrl-Alt-Del: handed to the platform's secure-attention facility, then watched
// for the agent's report of the secure desktop. One request runs at a time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/cancellation.h"
#include "daemon/sessions/session_operations.h"
#include "daemon/supervision/helper_sink.h"

namespace trd::daemon::sessions {

namespace pb = ::tovanremotedesktop::ipc::v1;

struct CtrlAltDelResult {
  CtrlAltDelOutcome Outcome = CtrlAltDelOutcome::Unspecified;
  // From the request to the facility's acceptance.
  std::optional<std::chrono::nanoseconds> SentAfter = std::nullopt;
  // From the request to the agent's report of the secure desktop.
  std::optional<std::chrono::nanoseconds> ShownAfter = std::nullopt;
  friend bool operator==(const CtrlAltDelResult&, const CtrlAltDelResult&) = default;
};
// "Shown (sent in 3 ms, Winlogon reported 120 ms after the press)", "NoEffect (sent in 3 ms)",
// "Unavailable".
std::string LogText(const CtrlAltDelResult& result);

class CtrlAltDelSender final : public supervision::IHelperSink {
 public:
  using TimeSource = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kDefaultWait{5};

  explicit CtrlAltDelSender(std::chrono::steady_clock::duration wait = kDefaultWait,
                            TimeSource time = &std::chrono::steady_clock::now);

  // Sends through `try_send` (required, "trySend") and waits up to the wait for the secure
  // desktop, unless the agent already shows it or hasn't reported a desktop (Unobservable).
  // A second request while one runs answers Busy. `cancel` ends the wait with the
  // cancellation error.
  boost::asio::awaitable<CtrlAltDelResult> SendAsync(std::function<bool()> try_send,
                                                     base::CancellationToken cancel);

  boost::asio::awaitable<void> OnHelperMessageAsync(const pb::HelperToService& message,
                                                    const supervision::ConsoleView& view) override;
  void OnHelperMessage(const pb::HelperToService& message);
  void OnHelperChanged() override;

 private:
  struct Check {
    base::CancellationSource completion;
    bool observable = false;
    std::chrono::steady_clock::time_point start;
    std::optional<std::chrono::nanoseconds> shown_after;
  };

  std::chrono::steady_clock::duration wait_;
  TimeSource time_;
  std::mutex mutex_;
  pb::InputDesktop desktop_ = pb::INPUT_DESKTOP_UNSPECIFIED;
  std::shared_ptr<Check> check_;
  bool in_progress_ = false;
};

}  // namespace trd::daemon::sessions
