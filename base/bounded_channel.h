// A bounded, thread-safe queue of messages between tasks.
//
//  - TryWrite offers a message without waiting and refuses it when the queue is
//    full or completed (nothing already queued is lost).
//  - WriteAsync waits for room; writers waiting for room are served in order.
//  - ReadAsync takes the next message; after Complete() the readers still get
//    everything that was queued, and then end-of-stream (an empty optional).
//  - WaitToReadAsync waits until a message can be read (true) or the channel is
//    completed and empty (false) without taking anything; TryRead takes one.
//  - WaitToWriteAsync waits until there is room (true) or the channel is
//    completed (false) without writing; a TryWrite after it may still lose the
//    room to another writer.
//  - Writes after Complete() fail (TryWrite false; WriteAsync with
//    boost::asio::experimental::error::channel_closed), and so do writers still
//    waiting for room when it completes.
//
// Every wait takes a CancellationToken and honours its handler's cancellation
// slot; a cancelled wait completes with the cancellation error and changes
// nothing (a cancelled write does not queue its message). Waits complete on the
// handler's associated executor. Copies of a BoundedChannel share one queue.
#ifndef TRD_BASE_BOUNDED_CHANNEL_H_
#define TRD_BASE_BOUNDED_CHANNEL_H_

#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "base/cancellation.h"
#include "base/pending_wait.h"

namespace trd::base {

template <typename T>
class BoundedChannel {
 public:
  using ReadSignature = void(boost::system::error_code, std::optional<T>);
  using WriteSignature = void(boost::system::error_code);
  using WaitSignature = void(boost::system::error_code, bool);

  explicit BoundedChannel(std::size_t capacity) : impl_(std::make_shared<Impl>(capacity)) {
    if (capacity == 0) throw std::invalid_argument("BoundedChannel capacity must be at least 1");
  }

  std::size_t capacity() const { return impl_->capacity; }
  std::size_t Count() const {
    std::lock_guard lock(impl_->mu);
    return impl_->items.size();
  }
  bool IsCompleted() const {
    std::lock_guard lock(impl_->mu);
    return impl_->completed;
  }

  // Queues `item` when there is room (or a reader waiting); returns false, leaving
  // `item` untouched, when the queue is full or completed.
  bool TryWrite(T&& item) const { return impl_->TryWrite(item); }
  bool TryWrite(const T& item) const {
    T copy(item);
    return impl_->TryWrite(copy);
  }

  // Takes the next message without waiting.
  std::optional<T> TryRead() const { return impl_->TryRead(); }

  // Ends the channel for writers; readers get what is queued, then end-of-stream.
  // Returns true for the call that completed it.
  bool Complete() const { return impl_->Complete(); }

  template <typename CompletionToken = boost::asio::use_awaitable_t<>>
  auto WriteAsync(T item, CancellationToken token = {},
                  CompletionToken&& completion = CompletionToken{}) const {
    return boost::asio::async_initiate<CompletionToken, WriteSignature>(
        [impl = impl_](auto handler, T value, CancellationToken t) {
          impl->StartWrite(std::make_shared<WriteWait>(std::move(handler), std::move(value)), t);
        },
        completion, std::move(item), std::move(token));
  }

  template <typename CompletionToken = boost::asio::use_awaitable_t<>>
  auto ReadAsync(CancellationToken token = {},
                 CompletionToken&& completion = CompletionToken{}) const {
    return boost::asio::async_initiate<CompletionToken, ReadSignature>(
        [impl = impl_](auto handler, CancellationToken t) {
          impl->StartRead(std::make_shared<ReadWait>(std::move(handler)), t);
        },
        completion, std::move(token));
  }

  template <typename CompletionToken = boost::asio::use_awaitable_t<>>
  auto WaitToReadAsync(CancellationToken token = {},
                       CompletionToken&& completion = CompletionToken{}) const {
    return boost::asio::async_initiate<CompletionToken, WaitSignature>(
        [impl = impl_](auto handler, CancellationToken t) {
          impl->StartWaitToRead(std::make_shared<PeekWait>(std::move(handler)), t);
        },
        completion, std::move(token));
  }

  template <typename CompletionToken = boost::asio::use_awaitable_t<>>
  auto WaitToWriteAsync(CancellationToken token = {},
                        CompletionToken&& completion = CompletionToken{}) const {
    return boost::asio::async_initiate<CompletionToken, WaitSignature>(
        [impl = impl_](auto handler, CancellationToken t) {
          impl->StartWaitToWrite(std::make_shared<RoomWait>(std::move(handler)), t);
        },
        completion, std::move(token));
  }

  friend bool operator==(const BoundedChannel& a, const BoundedChannel& b) {
    return a.impl_ == b.impl_;
  }

 private:
  using ReadWait = detail::PendingWait<std::optional<T>>;
  using PeekWait = detail::PendingWait<bool>;
  // Distinct from PeekWait so that Abandon finds the right list.
  struct RoomWait : detail::PendingWait<bool> {
    using detail::PendingWait<bool>::PendingWait;
  };
  struct WriteWait : detail::PendingWait<> {
    template <typename H>
    WriteWait(H&& h, T v) : detail::PendingWait<>(std::forward<H>(h)), item(std::move(v)) {}
    T item;
  };

  // Completions gathered under the lock and posted after it is released (posting
  // and releasing a node's registration never happen under the lock).
  struct Completions {
    std::vector<std::pair<std::shared_ptr<ReadWait>, std::optional<T>>> reads;
    std::vector<std::pair<std::shared_ptr<PeekWait>, bool>> peeks;
    std::vector<std::pair<std::shared_ptr<RoomWait>, bool>> rooms;
    std::vector<std::pair<std::shared_ptr<WriteWait>, boost::system::error_code>> writes;

    void Run() {
      for (auto& [w, v] : reads) w->Complete({}, std::move(v));
      for (auto& [w, v] : peeks) w->Complete({}, v);
      for (auto& [w, v] : rooms) w->Complete({}, v);
      for (auto& [w, ec] : writes) w->Complete(ec);
    }
  };

  struct Impl : std::enable_shared_from_this<Impl> {
    explicit Impl(std::size_t cap) : capacity(cap) {}

    ~Impl() {
      // No handle is left, so nobody can make room or complete: end the waits so
      // their handlers (and the work they keep) are released.
      for (auto& r : readers) r->Complete(CancelledError(), std::nullopt);
      for (auto& p : peekers) p->Complete(CancelledError(), false);
      for (auto& r : roomers) r->Complete(CancelledError(), false);
      for (auto& w : writers) w->Complete(CancelledError());
    }

    // After a message left the queue: admit waiting writers while there is room.
    void AdmitWriters(Completions& out) {
      while (!writers.empty() && items.size() < capacity) {
        auto w = std::move(writers.front());
        writers.pop_front();
        items.push_back(std::move(w->item));
        out.writes.emplace_back(std::move(w), boost::system::error_code{});
      }
      if (items.size() < capacity) {
        for (auto& r : roomers) out.rooms.emplace_back(std::move(r), true);
        roomers.clear();
      }
    }

    // A message is available: wake every WaitToRead waiter.
    void WakePeekers(Completions& out) {
      for (auto& p : peekers) out.peeks.emplace_back(std::move(p), true);
      peekers.clear();
    }

    // Places a new message: straight to a waiting reader, else into the queue.
    // The caller checked that there is room or a reader.
    void Place(T&& item, Completions& out) {
      if (!readers.empty()) {
        auto r = std::move(readers.front());
        readers.pop_front();
        out.reads.emplace_back(std::move(r), std::optional<T>(std::move(item)));
      } else {
        items.push_back(std::move(item));
        WakePeekers(out);
      }
    }

    bool TryWrite(T& item) {
      Completions out;
      {
        std::lock_guard lock(mu);
        if (completed || (readers.empty() && items.size() >= capacity)) return false;
        Place(std::move(item), out);
      }
      out.Run();
      return true;
    }

    std::optional<T> TryRead() {
      Completions out;
      std::optional<T> result;
      {
        std::lock_guard lock(mu);
        if (items.empty()) return std::nullopt;
        result.emplace(std::move(items.front()));
        items.pop_front();
        AdmitWriters(out);
      }
      out.Run();
      return result;
    }

    bool Complete() {
      Completions out;
      {
        std::lock_guard lock(mu);
        if (completed) return false;
        completed = true;
        for (auto& w : writers) {
          out.writes.emplace_back(std::move(w), boost::asio::experimental::error::channel_closed);
        }
        writers.clear();
        for (auto& r : roomers) out.rooms.emplace_back(std::move(r), false);
        roomers.clear();
        if (items.empty()) {
          for (auto& r : readers) out.reads.emplace_back(std::move(r), std::nullopt);
          readers.clear();
          for (auto& p : peekers) out.peeks.emplace_back(std::move(p), false);
          peekers.clear();
        }
      }
      out.Run();
      return true;
    }

    void StartWrite(const std::shared_ptr<WriteWait>& node, const CancellationToken& token) {
      // The initiation that called this may be gone once the wait completes on
      // another thread; keep this alive until the end of the call.
      auto self = this->shared_from_this();
      detail::ArmCancellation(self, node, token);
      Completions out;
      boost::system::error_code ec;
      bool done = true;
      {
        std::lock_guard lock(mu);
        if (completed) {
          ec = boost::asio::experimental::error::channel_closed;
        } else if (token.IsCancellationRequested()) {
          ec = CancelledError();
        } else if (!readers.empty() || items.size() < capacity) {
          Place(std::move(node->item), out);
        } else {
          writers.push_back(node);
          done = false;
        }
      }
      out.Run();
      if (done) node->Complete(ec);
    }

    void StartRead(const std::shared_ptr<ReadWait>& node, const CancellationToken& token) {
      // The initiation that called this may be gone once the wait completes on
      // another thread; keep this alive until the end of the call.
      auto self = this->shared_from_this();
      detail::ArmCancellation(self, node, token);
      Completions out;
      std::optional<T> value;
      boost::system::error_code ec;
      bool done = true;
      {
        std::lock_guard lock(mu);
        if (token.IsCancellationRequested()) {
          ec = CancelledError();
        } else if (!items.empty()) {
          value.emplace(std::move(items.front()));
          items.pop_front();
          AdmitWriters(out);
        } else if (!completed) {
          readers.push_back(node);
          done = false;
        }
      }
      out.Run();
      if (done) node->Complete(ec, std::move(value));
    }

    void StartWaitToRead(const std::shared_ptr<PeekWait>& node, const CancellationToken& token) {
      // The initiation that called this may be gone once the wait completes on
      // another thread; keep this alive until the end of the call.
      auto self = this->shared_from_this();
      detail::ArmCancellation(self, node, token);
      boost::system::error_code ec;
      bool available = false;
      bool done = true;
      {
        std::lock_guard lock(mu);
        if (token.IsCancellationRequested()) {
          ec = CancelledError();
        } else if (!items.empty()) {
          available = true;
        } else if (!completed) {
          peekers.push_back(node);
          done = false;
        }
      }
      if (done) node->Complete(ec, available);
    }

    void StartWaitToWrite(const std::shared_ptr<RoomWait>& node, const CancellationToken& token) {
      auto self = this->shared_from_this();
      detail::ArmCancellation(self, node, token);
      boost::system::error_code ec;
      bool room = false;
      {
        std::lock_guard lock(mu);
        if (token.IsCancellationRequested()) {
          ec = CancelledError();
        } else if (completed) {
          room = false;
        } else if (items.size() < capacity) {
          room = true;
        } else {
          roomers.push_back(node);
          return;
        }
      }
      node->Complete(ec, room);
    }

    template <typename Node>
    static bool Remove(std::deque<std::shared_ptr<Node>>& list, const std::shared_ptr<Node>& node) {
      auto it = std::find(list.begin(), list.end(), node);
      if (it == list.end()) return false;
      list.erase(it);
      return true;
    }

    void Abandon(const std::shared_ptr<ReadWait>& node) {
      bool removed;
      {
        std::lock_guard lock(mu);
        removed = Remove(readers, node);
      }
      if (removed) node->Complete(CancelledError(), std::nullopt);
    }
    void Abandon(const std::shared_ptr<PeekWait>& node) {
      bool removed;
      {
        std::lock_guard lock(mu);
        removed = Remove(peekers, node);
      }
      if (removed) node->Complete(CancelledError(), false);
    }
    void Abandon(const std::shared_ptr<RoomWait>& node) {
      bool removed;
      {
        std::lock_guard lock(mu);
        removed = Remove(roomers, node);
      }
      if (removed) node->Complete(CancelledError(), false);
    }
    void Abandon(const std::shared_ptr<WriteWait>& node) {
      bool removed;
      {
        std::lock_guard lock(mu);
        removed = Remove(writers, node);
      }
      if (removed) node->Complete(CancelledError());
    }

    const std::size_t capacity;
    mutable std::mutex mu;
    std::deque<T> items;
    bool completed = false;
    std::deque<std::shared_ptr<ReadWait>> readers;
    std::deque<std::shared_ptr<PeekWait>> peekers;
    std::deque<std::shared_ptr<RoomWait>> roomers;
    std::deque<std::shared_ptr<WriteWait>> writers;
  };

  std::shared_ptr<Impl> impl_;
};

}  // namespace trd::base

#endif  // TRD_BASE_BOUNDED_CHANNEL_H_
