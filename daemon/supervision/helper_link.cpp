#include "daemon/supervision/helper_link.h"

#include <time.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/host/interop/failure.h"

namespace trd::daemon::supervision {

namespace asio = boost::asio;
using host::interop::ArgumentException;

std::string_view LogName(GrantsRequestOutcome outcome) {
  switch (outcome) {
    case GrantsRequestOutcome::Sent:
      return "Sent";
    case GrantsRequestOutcome::Held:
      return "Held";
    case GrantsRequestOutcome::Ignored:
      return "Ignored";
  }
  return "Unknown";
}

bool HelperQueue::Complete() {
  bool done = channel_.Complete();
  room_.Notify();
  return done;
}

asio::awaitable<std::optional<pb::ServiceToHelper>> HelperQueue::ReadAsync(
    base::CancellationToken token) {
  auto [ec, message] =
      co_await channel_.ReadAsync(std::move(token), asio::as_tuple(asio::use_awaitable));
  if (ec) throw boost::system::system_error(ec);
  if (message) room_.Notify();
  co_return message;
}

asio::awaitable<void> HelperQueue::WaitForRoomAsync() {
  while (!channel_.IsCompleted() && channel_.Count() >= kCapacity) {
    co_await room_.WaitAsync();
  }
}

int64_t HelperLink::DefaultClock() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

HelperLink::HelperLink(asio::any_io_executor executor, Clock clock)
    : executor_(std::move(executor)), clock_(std::move(clock)) {
  if (!clock_) throw ArgumentException("clock");
}

HelperQueueReader HelperLink::Attach(std::optional<int32_t> audit_session) {
  std::lock_guard lock(mutex_);
  auto queue = std::make_shared<HelperQueue>();
  if (queue_) queue_->Complete();
  queue_ = queue;
  helper_session_ = audit_session;
  video_on_ = false;
  video_on_since_ = 0;
  asked_.clear();
  SendHeldGrants();
  if (held_session_ != audit_session) {
    held_.clear();
    held_session_.reset();
  }
  return queue;
}

void HelperLink::Detach(const HelperQueueReader& reader) {
  std::lock_guard lock(mutex_);
  if (!queue_ || reader != queue_) return;
  queue_->Complete();
  queue_.reset();
  video_on_ = false;
  video_on_since_ = 0;
}

bool HelperLink::IsAttached() const {
  std::lock_guard lock(mutex_);
  return queue_ != nullptr;
}

bool HelperLink::TrySend(const pb::ServiceToHelper& message) {
  std::lock_guard lock(mutex_);
  if (!queue_) return false;
  if (!queue_->TryWrite(message)) return false;
  if (message.message_case() == pb::ServiceToHelper::kStartVideo) {
    video_on_ = true;
    video_on_since_ = clock_();
  } else if (message.message_case() == pb::ServiceToHelper::kStopVideo) {
    video_on_ = false;
    video_on_since_ = 0;
  }
  SendHeldGrants();
  return true;
}

std::pair<bool, int64_t> HelperLink::VideoOnSince(const HelperQueueReader& reader) const {
  if (!reader) throw ArgumentException("reader");
  std::lock_guard lock(mutex_);
  if (reader != queue_) return {false, 0};
  return {video_on_, video_on_since_};
}

GrantsRequestOutcome HelperLink::RequestGrants(int32_t audit_session, pb::HelperGrant grant) {
  if (grant != pb::HELPER_GRANT_SCREEN_RECORDING && grant != pb::HELPER_GRANT_ACCESSIBILITY &&
      grant != pb::HELPER_GRANT_REMOTE_DESKTOP) {
    throw ArgumentException(
        "Only Screen Recording, Accessibility or Remote Desktop can be asked for.", "grant");
  }
  std::lock_guard lock(mutex_);
  GrantsRequestOutcome outcome = Request(audit_session, grant);
  if (outcome != GrantsRequestOutcome::Ignored) ++counters_.Requested;
  return outcome;
}

HelperGrantsCounters HelperLink::Grants() const {
  std::lock_guard lock(mutex_);
  return counters_;
}

void HelperLink::DropHeldGrantsRequest(int32_t audit_session) {
  std::lock_guard lock(mutex_);
  if (held_session_ == audit_session) {
    held_.clear();
    held_session_.reset();
  }
}

pb::ServiceToHelper HelperLink::RequestMessage(pb::HelperGrant grant) {
  pb::ServiceToHelper m;
  m.mutable_request_grants()->set_grant(grant);
  return m;
}

GrantsRequestOutcome HelperLink::Request(int32_t session, pb::HelperGrant grant) {
  bool attached_for_session = queue_ && helper_session_ == session;
  if (attached_for_session) {
    if (asked_.contains(grant)) return GrantsRequestOutcome::Ignored;
    if (queue_->TryWrite(RequestMessage(grant))) {
      MarkAsked(grant);
      return GrantsRequestOutcome::Sent;
    }
  }
  if (HeldFor(session) && held_.contains(grant)) return GrantsRequestOutcome::Ignored;
  if (!HeldFor(session)) held_.clear();
  held_session_ = session;
  held_.insert(grant);
  held_since_ = clock_();
  if (attached_for_session && room_wait_queue_ != queue_) StartRoomWait(queue_);
  return GrantsRequestOutcome::Held;
}

bool HelperLink::HeldFor(int32_t session) const {
  return held_session_ == session && !held_.empty() && clock_() - held_since_ < kHoldLimitMs;
}

void HelperLink::SendHeldGrants() {
  if (!queue_ || !helper_session_ || !HeldFor(*helper_session_)) return;
  for (auto it = held_.begin(); it != held_.end();) {
    pb::HelperGrant grant = *it++;
    if (!asked_.contains(grant) && !queue_->TryWrite(RequestMessage(grant))) return;
    MarkAsked(grant);  // may empty held_; `it` already points past `grant`
  }
}

void HelperLink::MarkAsked(pb::HelperGrant grant) {
  if (asked_.insert(grant).second) {
    ++counters_.Asked;
    counters_.LastAsked = grant;
  }
  held_.erase(grant);
  if (held_.empty()) held_session_.reset();
}

void HelperLink::StartRoomWait(const std::shared_ptr<HelperQueue>& queue) {
  room_wait_queue_ = queue;
  asio::co_spawn(executor_, RoomWait(shared_from_this(), queue), asio::detached);
}

asio::awaitable<void> HelperLink::RoomWait(std::shared_ptr<HelperLink> self,
                                           std::shared_ptr<HelperQueue> queue) {
  for (;;) {
    co_await queue->WaitForRoomAsync();
    std::lock_guard lock(self->mutex_);
    if (!queue->IsCompleted()) self->SendHeldGrants();
    if (queue->IsCompleted() || queue != self->queue_ || !self->helper_session_ ||
        !self->HeldFor(*self->helper_session_)) {
      if (self->room_wait_queue_ == queue) self->room_wait_queue_.reset();
      co_return;
    }
  }
}

}  // namespace trd::daemon::supervision
