#include "base/change_notices.h"

#include <algorithm>
#include <deque>

namespace trd::base {
namespace detail {

class NoticeQueue : public std::enable_shared_from_this<NoticeQueue> {
 public:
  using Node = PendingWait<>;

  ~NoticeQueue() {
    for (auto& w : waiters_) w->Complete(CancelledError());
  }

  bool Notify() {
    std::shared_ptr<Node> woken;
    {
      std::lock_guard lock(mu_);
      if (pending_) return false;
      if (waiters_.empty()) {
        pending_ = true;
      } else {
        // A waiting reader takes the notice directly.
        woken = std::move(waiters_.front());
        waiters_.pop_front();
      }
    }
    if (woken) woken->Complete({});
    return true;
  }

  bool TryTake() {
    std::lock_guard lock(mu_);
    return std::exchange(pending_, false);
  }

  bool IsPending() const {
    std::lock_guard lock(mu_);
    return pending_;
  }

  void StartWait(const CancellationToken& token, const std::shared_ptr<Node>& node) {
    ArmCancellation(shared_from_this(), node, token);
    boost::system::error_code ec;
    {
      std::lock_guard lock(mu_);
      if (token.IsCancellationRequested()) {
        ec = CancelledError();
      } else if (!std::exchange(pending_, false)) {
        waiters_.push_back(node);
        return;
      }
    }
    node->Complete(ec);
  }

  void Abandon(const std::shared_ptr<Node>& node) {
    bool removed = false;
    {
      std::lock_guard lock(mu_);
      auto it = std::find(waiters_.begin(), waiters_.end(), node);
      if (it != waiters_.end()) {
        waiters_.erase(it);
        removed = true;
      }
    }
    if (removed) node->Complete(CancelledError());
  }

 private:
  mutable std::mutex mu_;
  bool pending_ = false;
  std::deque<std::shared_ptr<Node>> waiters_;
};

}  // namespace detail

ChangeNotices::ChangeNotices() : queue_(std::make_shared<detail::NoticeQueue>()) {}

bool ChangeNotices::Notify() const { return queue_->Notify(); }
bool ChangeNotices::TryTake() const { return queue_->TryTake(); }
bool ChangeNotices::IsPending() const { return queue_->IsPending(); }

void ChangeNotices::StartWait(std::shared_ptr<detail::NoticeQueue> queue,
                              const CancellationToken& token,
                              std::shared_ptr<detail::PendingWait<>> wait) {
  queue->StartWait(token, wait);
}

// ---------------------------------------------------------------------------

struct ChangeSubscription::Subscribers {
  std::mutex mu;
  std::vector<ChangeNotices> list;
};

ChangeSubscription& ChangeSubscription::operator=(ChangeSubscription&& other) noexcept {
  if (this != &other) {
    Dispose();
    owner_ = std::move(other.owner_);
    notices_ = std::move(other.notices_);
  }
  return *this;
}

void ChangeSubscription::Dispose() {
  auto owner = std::move(owner_);
  if (!owner) return;
  std::lock_guard lock(owner->mu);
  auto& list = owner->list;
  list.erase(std::remove(list.begin(), list.end(), notices_), list.end());
}

ChangeBroadcast::ChangeBroadcast()
    : subscribers_(std::make_shared<ChangeSubscription::Subscribers>()) {}

ChangeSubscription ChangeBroadcast::Subscribe() {
  ChangeNotices notices;
  {
    std::lock_guard lock(subscribers_->mu);
    subscribers_->list.push_back(notices);
  }
  return ChangeSubscription(subscribers_, std::move(notices));
}

void ChangeBroadcast::Notify() {
  std::lock_guard lock(subscribers_->mu);
  for (const auto& n : subscribers_->list) n.Notify();
}

std::size_t ChangeBroadcast::SubscriberCount() const {
  std::lock_guard lock(subscribers_->mu);
  return subscribers_->list.size();
}

}  // namespace trd::base
