// Internal machinery of the kit's waitable objects (notices, channels, tasks):
// one pending asynchronous wait, held by its owner until the owner completes it or
// a cancellation takes it back.
//
// A wait can be taken back by two things: the CancellationToken it was given
// (from any thread) and the per-operation cancellation slot of its completion
// handler (Asio's own cancellation, e.g. from a parallel group). Both call the
// owner's Abandon(node), which removes the node under the owner's lock if it is
// still queued; whoever removes a node is the one that completes it, so every
// wait completes exactly once. Completion is always posted to the handler's
// associated executor, never run inline, and the wait keeps that executor's work
// count up while it is pending.
#ifndef TRD_BASE_PENDING_WAIT_H_
#define TRD_BASE_PENDING_WAIT_H_

#include <memory>
#include <tuple>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/system/error_code.hpp>

#include "base/cancellation.h"

namespace trd::base::detail {

template <typename... Args>
class PendingWait {
 public:
  using Signature = void(boost::system::error_code, Args...);
  using Handler = boost::asio::any_completion_handler<Signature>;

  // Takes the concrete handler, whose executor must be convertible to
  // any_io_executor (an io_context's, a strand's, a coroutine's; the system
  // executor when it has none).
  template <typename ConcreteHandler>
  explicit PendingWait(ConcreteHandler&& handler)
      : work_(boost::asio::prefer(boost::asio::any_io_executor(boost::asio::get_associated_executor(
                                      handler, boost::asio::system_executor())),
                                  boost::asio::execution::outstanding_work.tracked)),
        handler_(std::forward<ConcreteHandler>(handler)) {}

  PendingWait(const PendingWait&) = delete;
  PendingWait& operator=(const PendingWait&) = delete;

  // Posts the completion to the handler's executor (never runs it inline). Only
  // the party that took the node out of its owner's queue calls it, once.
  void Complete(boost::system::error_code ec, Args... args) {
    if (!handler_) return;
    // The tracked executor travels with the completion and is released on the
    // executor's own thread: a thread outside the event loop (a timer, a
    // canceller) must not touch the loop once the completion may have run.
    auto untracked = boost::asio::prefer(work_, boost::asio::execution::outstanding_work.untracked);
    boost::asio::post(untracked, [w = std::move(work_), h = std::move(handler_), ec,
                                  t = std::make_tuple(std::move(args)...)]() mutable {
      std::apply([&](auto&&... a) { std::move(h)(ec, std::move(a)...); }, std::move(t));
    });
  }

  // The handler's own cancellation slot (connected or not).
  boost::asio::cancellation_slot Slot() const { return handler_.get_cancellation_slot(); }

  CancellationRegistration registration;

 private:
  boost::asio::any_io_executor work_;  // tracked: keeps the executor's work count up
  Handler handler_;
};

// Connects `node`'s token and its handler's cancellation slot to
// `owner->Abandon(node)`. Call before the node is queued: a token that is
// cancelled already runs the callback at once, which finds nothing queued; the
// caller then checks token.IsCancellationRequested() under its lock.
// Owner::Abandon(const std::shared_ptr<Node>&) must take the owner's lock, remove
// the node if it is queued, and complete it with CancelledError() outside the lock.
template <typename Owner, typename Node>
void ArmCancellation(const std::shared_ptr<Owner>& owner, const std::shared_ptr<Node>& node,
                     const CancellationToken& token) {
  std::weak_ptr<Owner> weak_owner = owner;
  std::weak_ptr<Node> weak_node = node;
  auto slot = node->Slot();
  if (slot.is_connected()) {
    slot.assign([weak_owner, weak_node](boost::asio::cancellation_type_t) {
      auto o = weak_owner.lock();
      auto n = weak_node.lock();
      if (o && n) o->Abandon(n);
    });
  }
  if (token.CanBeCanceled()) {
    node->registration = token.Register([weak_owner, weak_node] {
      auto o = weak_owner.lock();
      auto n = weak_node.lock();
      if (o && n) o->Abandon(n);
    });
  }
}

}  // namespace trd::base::detail

#endif  // TRD_BASE_PENDING_WAIT_H_
