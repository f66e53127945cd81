// Change notices: a queue of capacity 1 whose writers never wait and whose one
// reader learns "something changed since you last looked".
//
// A notice offered while one is pending is dropped, so a burst of changes wakes
// the reader once; the reader re-reads the state it cares about after each notice
// (read the state first, then loop: WaitAsync, read again).
//
// ChangeBroadcast holds the subscribers of one owner (a registry, a status): each
// Subscribe() gives a ChangeSubscription with its own capacity-1 queue, and
// Notify() offers one notice to every subscriber.
#ifndef TRD_BASE_CHANGE_NOTICES_H_
#define TRD_BASE_CHANGE_NOTICES_H_

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "base/cancellation.h"
#include "base/pending_wait.h"

namespace trd::base {

namespace detail {
class NoticeQueue;
}  // namespace detail

// One capacity-1 notice queue. Copies share the queue. Notify() and TryTake() may
// be called from any thread; WaitAsync is meant for one reader at a time (a
// second concurrent wait is queued behind the first).
class ChangeNotices {
 public:
  ChangeNotices();

  // Offers a notice without waiting. Returns false when one was already pending
  // (the new one is dropped).
  bool Notify() const;
  // Takes the pending notice, if any.
  bool TryTake() const;
  bool IsPending() const;

  // Completes (void(error_code)) when a notice is pending, and takes it. A
  // cancelled wait (token or cancellation slot) completes with the cancellation
  // error and leaves a pending notice in place. With the default completion token
  // it is an awaitable<void> that throws on cancellation.
  template <typename CompletionToken = boost::asio::use_awaitable_t<>>
  auto WaitAsync(CancellationToken token = {},
                 CompletionToken&& completion = CompletionToken{}) const {
    return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
        [q = queue_](auto handler, CancellationToken t) {
          StartWait(q, t, std::make_shared<detail::PendingWait<>>(std::move(handler)));
        },
        completion, std::move(token));
  }

  friend bool operator==(const ChangeNotices& a, const ChangeNotices& b) {
    return a.queue_ == b.queue_;
  }

 private:
  static void StartWait(std::shared_ptr<detail::NoticeQueue> queue, const CancellationToken& token,
                        std::shared_ptr<detail::PendingWait<>> wait);

  std::shared_ptr<detail::NoticeQueue> queue_;
};

class ChangeBroadcast;

// A subscription of a ChangeBroadcast. Destroying (or Dispose()-ing) it removes it
// from the subscribers; notices offered after that are not seen.
class ChangeSubscription {
 public:
  ChangeSubscription() = default;
  ChangeSubscription(ChangeSubscription&&) noexcept = default;
  ChangeSubscription& operator=(ChangeSubscription&& other) noexcept;
  ChangeSubscription(const ChangeSubscription&) = delete;
  ChangeSubscription& operator=(const ChangeSubscription&) = delete;
  ~ChangeSubscription() { Dispose(); }

  void Dispose();

  // The subscription's queue (also to hand to code that only waits).
  const ChangeNotices& notices() const { return notices_; }
  bool TryTake() const { return notices_.TryTake(); }

  template <typename CompletionToken = boost::asio::use_awaitable_t<>>
  auto WaitAsync(CancellationToken token = {},
                 CompletionToken&& completion = CompletionToken{}) const {
    return notices_.WaitAsync(std::move(token), std::forward<CompletionToken>(completion));
  }

 private:
  friend class ChangeBroadcast;
  struct Subscribers;
  ChangeSubscription(std::shared_ptr<Subscribers> owner, ChangeNotices notices)
      : owner_(std::move(owner)), notices_(std::move(notices)) {}

  std::shared_ptr<Subscribers> owner_;
  ChangeNotices notices_;
};

// The subscribers of one owner. Thread-safe; Notify() never waits, so an owner
// may call it under its own lock.
class ChangeBroadcast {
 public:
  ChangeBroadcast();
  ChangeBroadcast(const ChangeBroadcast&) = delete;
  ChangeBroadcast& operator=(const ChangeBroadcast&) = delete;

  ChangeSubscription Subscribe();
  // Offers one notice to every subscriber, in subscription order.
  void Notify();
  std::size_t SubscriberCount() const;

 private:
  std::shared_ptr<ChangeSubscription::Subscribers> subscribers_;
};

}  // namespace trd::base

#endif  // TRD_BASE_CHANGE_NOTICES_H_
