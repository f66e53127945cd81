#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "daemon/sessions/rtc_event_queue.h"
#include "daemon/sessions/rtc_events.h"
#include "daemon/sessions/rtc_exception.h"

namespace trd::daemon::sessions {

namespace detail {
struct ChannelCore;
}  // namespace detail

// One data channel of a peer connection, made by the connection for channels
// it creates and for channels the remote side opens.
class RtcDataChannel {
 public:
  ~RtcDataChannel();
  RtcDataChannel(const RtcDataChannel&) = delete;
  RtcDataChannel& operator=(const RtcDataChannel&) = delete;

  const std::string& Label() const { return label_; }
  // Sends `text` (UTF-8, no NUL, at most 65,536 bytes) as one text message.
  void Send(const std::string& text);
  uint64_t BufferedAmount() const;
  // Starts the channel's closing: the engine sends what it holds, then resets the stream, which
  // the remote side takes only after every message sent before it. RtcChannelClosed (and
  // IsClosed) follow once the remote side has closed its end too.
  void Close();
  bool IsClosed() const;
  RtcEventQueue<RtcChannelEvent>& Events();
  void Dispose();

  static constexpr size_t kMaxMessageSize = 65536;

 private:
  friend struct detail::ChannelCore;
  RtcDataChannel() = default;
  std::string label_;
  std::shared_ptr<detail::ChannelCore> core_;
};

}  // namespace trd::daemon::sessions
