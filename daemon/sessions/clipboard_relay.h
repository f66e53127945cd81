// Clipboard text between the one attached viewer and the machine's clipboard.
//
// From the viewer, a text goes to the local side: the connected indicator's clipboard
// (`ILocalClipboard`), which puts it on the pasteboard. From the machine, a text the local side
// copied goes to the viewer session (`IClipboardSender`), which paces it (`ClipboardPacer`)
// before it goes out. Text crosses only while the agent shows an unlocked default desktop and
// the session's account handoff finds the console view settled; every text is at most 1 MiB.
//
// One object for the daemon and an agent message sink. Its lock only guards copies of its
// fields: the local side, the session and the handoff are called outside it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "daemon/remote/active_sessions.h"
#include "daemon/sessions/session_operations.h"
#include "daemon/supervision/helper_sink.h"
#include "ipc/shared_limits.h"

namespace trd::daemon::sessions {

namespace pb = ::tovanremotedesktop::ipc::v1;

// The local side's clipboard: whether the text was queued to it.
class ILocalClipboard {
 public:
  virtual ~ILocalClipboard() = default;
  virtual bool TrySet(const std::string& text) = 0;
};

// The viewer session: whether it took the text for its viewer.
class IClipboardSender {
 public:
  virtual ~IClipboardSender() = default;
  virtual bool TrySendClipboard(const std::string& text) = 0;
};

class ClipboardRelay final : public supervision::IHelperSink {
 public:
  static constexpr int64_t kMaxBytes = ::trd::ipc::ClipboardLimits::maxUtf8Bytes;

  // At most 1 MiB of UTF-8, a byte that isn't UTF-8 counted as the 3 bytes of the replacement
  // character (so also at most 1 Mi UTF-16 units).
  static bool Fits(std::string_view text);

  // Both are required ("handoff", "sender"); with a viewer attached it fails with the
  // invalid-operation error "A viewer is already attached.".
  void Attach(std::shared_ptr<remote::AccountHandoff> handoff,
              std::shared_ptr<IClipboardSender> sender);
  // Forgets the viewer only if its sender is this one.
  void Detach(const IClipboardSender* sender);

  // The local side (required, "local"), replacing any earlier one; forgotten only by itself.
  void AttachLocal(std::shared_ptr<ILocalClipboard> local);
  void DetachLocal(const ILocalClipboard* local);

  // A text from the viewer: Sent when the local side queued it, NotNow when it can't cross now
  // (nothing waits on this side), TooLarge, or NotAllowed without a viewer.
  ClipboardOutcome FromViewer(const std::string& text);
  // A text from the local side: whether the viewer session took it.
  bool FromLocal(const std::string& text);
  // Whether a text waiting in this session's pacer may still go to its viewer.
  bool MayReach(const IClipboardSender* session);

  boost::asio::awaitable<void> OnHelperMessageAsync(const pb::HelperToService& message,
                                                    const supervision::ConsoleView& view) override;
  void OnHelperMessage(const pb::HelperToService& message, const supervision::ConsoleView& view);
  void OnHelperChanged() override;

 private:
  struct State {
    std::shared_ptr<remote::AccountHandoff> handoff;
    std::shared_ptr<IClipboardSender> sender;
    std::shared_ptr<ILocalClipboard> local;
    std::optional<supervision::ConsoleView> view;
    bool unlocked = false;
  };
  State Copy();
  static bool MayCross(const State& state);

  std::mutex mutex_;
  State state_;
};

// The one text waiting to go to a viewer: only the newest is sent, at most one every 500 ms,
// and none while more than 1 MiB is still buffered on the channel. Not thread-safe: the
// session holds its clipboard lock around every call.
class ClipboardPacer {
 public:
  using TimeSource = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::milliseconds kSpacing{500};
  static constexpr uint64_t kMaxBuffered = 1'048'576;

  // A missing time source is an argument error ("time").
  explicit ClipboardPacer(TimeSource time);

  // Makes `text` the waiting one (counting a replaced one), then as `Due`.
  std::optional<std::string> Offer(std::string text, uint64_t buffered);
  // The waiting text when it may go now (taken), or none.
  std::optional<std::string> Due(uint64_t buffered);
  void Drop();
  bool HasWaiting() const { return waiting_.has_value(); }
  int32_t Replaced() const { return replaced_; }
  int32_t Dropped() const { return dropped_; }

 private:
  TimeSource time_;
  std::optional<std::string> waiting_;
  int32_t replaced_ = 0;
  int32_t dropped_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_send_;
};

}  // namespace trd::daemon::sessions
