// The daemon's one handle to the connected agent: the bounded queue of messages to it (512,
// one reader: the supervisor's write loop), whether video is on and since when, and the
// privacy-grant requests, held for up to 30 s when they can't be sent at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "Ipc/local_ipc.pb.h"
#include "base/bounded_channel.h"
#include "base/cancellation.h"
#include "base/change_notices.h"

namespace trd::daemon::supervision {

namespace pb = ::tovanremotedesktop::ipc::v1;

enum class GrantsRequestOutcome : int32_t { Sent = 0, Held = 1, Ignored = 2 };
std::string_view LogName(GrantsRequestOutcome outcome);

// The queue of one agent connection. The reader tells the room waiters after every take.
class HelperQueue {
 public:
  static constexpr size_t kCapacity = 512;
  HelperQueue() : channel_(kCapacity) {}

  bool TryWrite(const pb::ServiceToHelper& message) { return channel_.TryWrite(message); }
  bool Complete();
  bool IsCompleted() const { return channel_.IsCompleted(); }
  size_t Count() const { return channel_.Count(); }

  // The next message; none once the queue is completed and empty. Throws on cancellation.
  boost::asio::awaitable<std::optional<pb::ServiceToHelper>> ReadAsync(
      base::CancellationToken token);
  // Completes when the queue may take a message again (or was completed).
  boost::asio::awaitable<void> WaitForRoomAsync();

 private:
  base::BoundedChannel<pb::ServiceToHelper> channel_;
  base::ChangeNotices room_;
};

using HelperQueueReader = std::shared_ptr<HelperQueue>;

struct HelperGrantsCounters {
  uint64_t Requested = 0;
  uint64_t Asked = 0;
  pb::HelperGrant LastAsked = pb::HELPER_GRANT_UNSPECIFIED;
};

class HelperLink : public std::enable_shared_from_this<HelperLink> {
 public:
  using Clock = std::function<int64_t()>;
  static constexpr int64_t kHoldLimitMs = 30'000;

  // Monotonic milliseconds (CLOCK_MONOTONIC, which stands still while the machine sleeps).
  static int64_t DefaultClock();

  explicit HelperLink(boost::asio::any_io_executor executor, Clock clock = DefaultClock);

  const Clock& GetClock() const { return clock_; }
  int64_t Now() const { return clock_(); }

  HelperQueueReader Attach(std::optional<int32_t> audit_session);
  void Detach(const HelperQueueReader& reader);
  bool IsAttached() const;
  bool TrySend(const pb::ServiceToHelper& message);
  std::pair<bool, int64_t> VideoOnSince(const HelperQueueReader& reader) const;
  GrantsRequestOutcome RequestGrants(int32_t audit_session, pb::HelperGrant grant);
  HelperGrantsCounters Grants() const;
  void DropHeldGrantsRequest(int32_t audit_session);

 private:
  GrantsRequestOutcome Request(int32_t session, pb::HelperGrant grant);
  bool HeldFor(int32_t session) const;
  void SendHeldGrants();
  void MarkAsked(pb::HelperGrant grant);
  void StartRoomWait(const std::shared_ptr<HelperQueue>& queue);
  static boost::asio::awaitable<void> RoomWait(std::shared_ptr<HelperLink> self,
                                               std::shared_ptr<HelperQueue> queue);
  static pb::ServiceToHelper RequestMessage(pb::HelperGrant grant);

  boost::asio::any_io_executor executor_;
  Clock clock_;
  mutable std::mutex mutex_;
  std::shared_ptr<HelperQueue> queue_;
  std::optional<int32_t> helper_session_;
  bool video_on_ = false;
  int64_t video_on_since_ = 0;
  std::set<pb::HelperGrant> asked_;
  std::set<pb::HelperGrant> held_;
  std::optional<int32_t> held_session_;
  int64_t held_since_ = 0;
  std::shared_ptr<HelperQueue> room_wait_queue_;
  HelperGrantsCounters counters_;
};

}  // namespace trd::daemon::supervision
