// The local clipboard bridge: while a connected session may use the clipboard,
// local copies (found by polling the pasteboard's change count) go to the
// viewers through `send`, and a viewer's text is written to the pasteboard.
// Nothing crosses while this login session is off the console or locked, a
// copy marked concealed or transient never leaves, what was on the pasteboard
// when watching started is never sent, and a viewer's text is not sent back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/shared/deadline_scheduler.h"
#include "agent/shared/indicator_status.h"
#include "agent/shared/uptime.h"
#include "base/serial_queue.h"
#include "indicator/indicator_log.h"

namespace trd::indicator {

// What the bridge needs of the pasteboard. Called on the bridge's queue only.
class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  // Changes whenever the contents change.
  virtual int64_t changeCount() = 0;
  // The type identifiers of the current contents.
  virtual std::vector<std::string> types() = 0;
  // The plain-text contents, or none.
  virtual std::optional<std::string> text() = 0;
  // Replaces the contents with `text`, marked with both skip marks, and gives
  // the change count after writing.
  virtual int64_t write(const std::string& text) = 0;
};

class LocalClipboard : public std::enable_shared_from_this<LocalClipboard> {
 public:
  static constexpr std::chrono::nanoseconds interval = std::chrono::milliseconds(500);
  static constexpr std::string_view concealedType = "org.nspasteboard.ConcealedType";
  static constexpr std::string_view transientType = "org.nspasteboard.TransientType";
  // The two marks, in ascending order of the identifier.
  static const std::vector<std::string>& skipMarks();

  using MayCross = std::function<bool()>;
  using Send = std::function<void(const std::string&)>;

  static std::shared_ptr<LocalClipboard> make(
      std::shared_ptr<Pasteboard> pasteboard, MayCross mayCross, Send send,
      std::shared_ptr<agent::shared::DeadlineScheduler> scheduler, IndicatorLog log,
      std::shared_ptr<base::SerialQueue> queue);

  // Starts, restarts or stops watching for the sessions that may use the
  // clipboard. Returns at once; any thread.
  void watch(const std::vector<agent::shared::ViewerSession>& sessions);
  // Queues a viewer's text for the pasteboard. Returns at once; any thread.
  void set(std::string text);

 private:
  LocalClipboard(std::shared_ptr<Pasteboard> pasteboard, MayCross mayCross, Send send,
                 std::shared_ptr<agent::shared::DeadlineScheduler> scheduler, IndicatorLog log,
                 std::shared_ptr<base::SerialQueue> queue);

  void baseline(uint64_t generation);
  void pollLater(uint64_t generation);
  void poll(uint64_t generation);
  void report(int64_t changeCount, uint64_t generation);
  void setPending();

  const std::shared_ptr<Pasteboard> pasteboard_;
  const MayCross mayCross_;
  const Send send_;
  const std::shared_ptr<agent::shared::DeadlineScheduler> scheduler_;
  const IndicatorLog log_;
  const std::shared_ptr<base::SerialQueue> queue_;

  std::mutex lock_;
  std::vector<agent::shared::ViewerSession> sessions_;
  uint64_t generation_ = 0;
  std::optional<int64_t> seen_;
  bool crossable_ = false;
  std::optional<std::string> pending_;
};

}  // namespace trd::indicator
