#include "daemon/ipc/indicator_channel.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/asio_cancellation.h"
#include "base/first_of.h"
#include "daemon/host/interop/failure.h"
#include "daemon/ipc/frame_stream.h"
#include "ipc/shared_limits.h"

namespace trd::daemon::ipc {

namespace asio = boost::asio;
using host::interop::ArgumentException;

namespace {

void SetTime(google::protobuf::Timestamp* out, remote::UtcTime instant) {
  auto since = instant.time_since_epoch();
  auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  out->set_seconds(seconds.count());
  out->set_nanos(static_cast<int32_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count()));
}

asio::awaitable<void> Forever(base::CancellationToken cancel) {
  co_await base::WaitAsync(cancel);
  base::ThrowCancelled();
}

// Takes one notice, and marks that it did: a notice taken by a wait that didn't end first is
// not lost.
asio::awaitable<void> Notice(base::ChangeNotices notices, std::shared_ptr<bool> fired,
                             base::CancellationToken cancel) {
  co_await notices.WaitAsync(cancel);
  *fired = true;
}

asio::awaitable<void> AvailabilityChange(std::shared_ptr<AvailabilityWatch> watch,
                                         pb::AgentAvailability known,
                                         base::CancellationToken cancel) {
  co_await watch->WaitForChangeAsync(known, cancel);
}

// The waits of the push loop that must survive its wake-ups: each runs under a cancellation of
// its own, linked to the loop's, renewed when it has fired, and every one of them ends with
// the loop.
class PushWaits {
 public:
  PushWaits(asio::any_io_executor executor, base::CancellationToken loop)
      : executor_(std::move(executor)), loop_(std::move(loop)) {}

  base::Task<>& Protection() { return protection_.task; }
  base::Task<>& Availability() { return availability_.task; }
  base::Task<>& Updates() { return updates_.task; }

  void ArmProtection(const std::optional<IndicatorAccessKey>& key) {
    Arm(protection_, [&](base::CancellationToken t) {
      // Called here, not when the task first runs, so a change from now on is seen.
      return key && key->NextChange ? key->NextChange(t) : Forever(t);
    });
  }
  void ArmAvailability(const std::shared_ptr<AvailabilityWatch>& watch,
                       pb::AgentAvailability known) {
    Arm(availability_, [&](base::CancellationToken t) {
      return watch ? AvailabilityChange(watch, known, t) : Forever(t);
    });
  }
  void ArmUpdates(const std::shared_ptr<update::UpdateCheckState>& state, int64_t count) {
    Arm(updates_, [&](base::CancellationToken t) {
      return state ? state->WaitForChangeAsync(count, t) : Forever(t);
    });
  }

  // Cancels every wait and waits for each to end.
  asio::awaitable<void> StopAsync() {
    for (Wait* w : {&protection_, &availability_, &updates_}) {
      w->source.Cancel();
      retired_.push_back(w->task);
    }
    for (base::Task<>& t : retired_) {
      auto [ec] = co_await t.WaitAsync({}, asio::as_tuple(asio::use_awaitable));
      (void)ec;
    }
    retired_.clear();
  }

 private:
  struct Wait {
    base::CancellationSource source;
    base::Task<> task;
  };

  template <class Start>
  void Arm(Wait& wait, Start&& start) {
    wait.source.Cancel();
    if (!wait.task.IsDone()) retired_.push_back(wait.task);
    std::erase_if(retired_, [](const base::Task<>& t) { return t.IsDone(); });
    wait.source = base::CancellationSource::CreateLinked({loop_});
    wait.task = base::StartTask(executor_, start(wait.source.Token()));
  }

  asio::any_io_executor executor_;
  base::CancellationToken loop_;
  Wait protection_, availability_, updates_;
  std::vector<base::Task<>> retired_;
};

}  // namespace

bool IndicatorClipboard::TrySet(const std::string& text) {
  pb::ServiceToIndicator message;
  message.mutable_clipboard_text()->set_text(text);
  return outgoing_.TryWrite(std::move(message));
}

StatusSubscriptions::StatusSubscriptions(std::shared_ptr<remote::ActiveSessions> sessions,
                                         std::optional<supervision::IndicatorSessionGrants> grants)
    : sessions_(std::move(sessions)),
      grants_(std::move(grants)),
      session_changes_(sessions_->Subscribe()) {
  if (grants_) grant_changes_ = grants_->Grants->Status()->Subscribe();
}

StatusSources StatusSubscriptions::Sources() const {
  StatusSources sources;
  sources.Sessions = sessions_;
  sources.Changes = session_changes_.notices();
  sources.Grants = grants_;
  if (grant_changes_) sources.GrantChanges = grant_changes_->notices();
  return sources;
}

asio::awaitable<size_t> IndicatorChannel::FirstLoopEndAsync(base::Task<IndicatorEnd>& push,
                                                            base::Task<IndicatorEnd>& read,
                                                            base::CancellationSource& loops) {
  size_t first = 0;
  try {
    // Named, not temporaries: g++ 12 destroys some temporary arguments of a coroutine twice.
    asio::awaitable<void> pushed = push.WaitAsync();
    asio::awaitable<void> read_all = read.WaitAsync();
    first = co_await base::FirstOf(std::move(pushed), std::move(read_all));
  } catch (...) {
    first = read.IsDone() && !push.IsDone() ? 1 : 0;
  }
  loops.Cancel();
  for (base::Task<IndicatorEnd>* loop : {&push, &read}) {
    auto [ec] = co_await loop->WaitAsync({}, asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
  co_return first;
}

IndicatorEnd IndicatorChannel::LoopsEnd(size_t first, const base::Task<IndicatorEnd>& push,
                                        const base::Task<IndicatorEnd>& read,
                                        const base::CancellationToken& cancel) {
  const base::Task<IndicatorEnd>& ended_first = first == 0 ? push : read;
  const base::Task<IndicatorEnd>& other = first == 0 ? read : push;
  if (cancel.IsCancellationRequested()) base::ThrowCancelled();
  if (ended_first.IsFaulted()) std::rethrow_exception(ended_first.Error());
  if (other.IsFaulted() && !base::IsCancellation(other.Error())) {
    std::rethrow_exception(other.Error());
  }
  return ended_first.Result();
}

pb::ServiceToIndicator IndicatorChannel::ToMessage(pb::IndicatorStatus status) {
  pb::ServiceToIndicator message;
  *message.mutable_status() = std::move(status);
  return message;
}

pb::CloseBlockHolder IndicatorChannel::HolderFor(const remote::ActiveSessionsSnapshot& snapshot,
                                                 const std::optional<IndicatorClose>& close) {
  if (!snapshot.Closed) return pb::CLOSE_BLOCK_HOLDER_NONE;
  if (close && snapshot.Closed->SignIn &&
      snapshot.Closed->SignIn->IsOf(close->SessionId, close->Account)) {
    return pb::CLOSE_BLOCK_HOLDER_THIS_SIGN_IN;
  }
  return pb::CLOSE_BLOCK_HOLDER_OTHER;
}

pb::IndicatorStatus IndicatorChannel::ToStatus(const remote::ActiveSessionsSnapshot& snapshot,
                                               const std::optional<pb::HelperGrants>& grants,
                                               pb::AgentAvailability availability,
                                               pb::IndicatorUpdateState update,
                                               pb::CloseBlockHolder holder,
                                               bool include_addresses) {
  pb::IndicatorStatus status;
  for (const remote::ActiveSessionInfo& info : snapshot.Sessions) {
    pb::ViewerSession* session = status.add_sessions();
    session->set_viewer_display_name(info.ViewerDisplayName);
    session->set_access(sessions::HasFlag(info.Access, sessions::AllowedOperations::Control)
                            ? pb::SESSION_ACCESS_CONTROL
                            : pb::SESSION_ACCESS_VIEW);
    SetTime(session->mutable_started_at(), info.StartedAt);
    session->set_clipboard(info.Clipboard);
    session->set_viewer_address(include_addresses && info.ViewerAddress ? *info.ViewerAddress : "");
  }
  if (snapshot.NewSessionsBlockedUntil) {
    SetTime(status.mutable_new_sessions_blocked_until(), *snapshot.NewSessionsBlockedUntil);
  }
  if (grants) *status.mutable_helper_grants() = *grants;
  status.set_availability(availability);
  status.set_update(update);
  status.set_close_block(holder);
  return status;
}

template <class T>
asio::awaitable<SentStatus> IndicatorChannel::WriteStatusAsync(
    UnixSocket& output, const StatusSources& sources,
    const std::function<T(pb::IndicatorStatus)>& to_message, int32_t max_length,
    base::CancellationToken cancel) {
  const pb::AgentAvailability availability =
      sources.Availability ? sources.Availability->Current() : pb::AGENT_AVAILABILITY_UNSPECIFIED;
  pb::IndicatorUpdateState update = pb::INDICATOR_UPDATE_STATE_UNSPECIFIED;
  int64_t count = 0;
  if (sources.Updates) {
    update::UpdateCheckSnapshot snapshot = sources.Updates->Snapshot();
    update = IndicatorUpdates::For(snapshot);
    count = snapshot.ChangeNumber;
  }
  remote::ActiveSessionsSnapshot snapshot = sources.Sessions->Snapshot();
  std::optional<pb::HelperGrants> grants;
  if (sources.Grants) {
    grants = supervision::IndicatorGrants::ToWire(sources.Grants->Grants->Status()->Current(),
                                                  sources.Grants->SessionId);
  }
  pb::IndicatorStatus status =
      ToStatus(snapshot, grants, availability, update, HolderFor(snapshot, sources.Close),
               sources.ViewerAddresses);
  status.set_access_key_protected(sources.AccessKey && sources.AccessKey->Protected &&
                                  sources.AccessKey->Protected());
  co_await FrameStream::WriteAsync(output, to_message(std::move(status)), max_length, cancel);
  co_return SentStatus{availability, count};
}

template <class T>
asio::awaitable<IndicatorEnd> IndicatorChannel::WriteAsync(
    UnixSocket& output, StatusSources sources, base::BoundedChannel<T> queue,
    std::function<T(pb::IndicatorStatus)> to_message, int32_t max_length,
    base::CancellationToken cancel) {
  if (!sources.Sessions) throw ArgumentException("sources.Sessions");
  PushWaits waits(co_await asio::this_coro::executor, cancel);
  std::exception_ptr failure;
  try {
    waits.ArmProtection(sources.AccessKey);
    SentStatus last = co_await WriteStatusAsync(output, sources, to_message, max_length, cancel);
    waits.ArmAvailability(sources.Availability, last.Availability);
    waits.ArmUpdates(sources.Updates, last.UpdateChangeCount);
    for (;;) {
      auto sessions_fired = std::make_shared<bool>(false);
      auto grants_fired = std::make_shared<bool>(false);
      // Named, not temporaries: g++ 12 destroys some temporary arguments of a coroutine twice.
      asio::awaitable<void> session_notice = Notice(sources.Changes, sessions_fired, cancel);
      asio::awaitable<void> grant_notice = sources.GrantChanges
                                               ? Notice(*sources.GrantChanges, grants_fired, cancel)
                                               : Forever(cancel);
      asio::awaitable<void> availability = waits.Availability().WaitAsync(cancel);
      asio::awaitable<void> updates = waits.Updates().WaitAsync(cancel);
      asio::awaitable<void> protection = waits.Protection().WaitAsync(cancel);
      asio::awaitable<bool> queued = queue.WaitToReadAsync(cancel);
      co_await base::FirstOf(std::move(session_notice), std::move(grant_notice),
                             std::move(availability), std::move(updates), std::move(protection),
                             std::move(queued));
      cancel.ThrowIfCancellationRequested();
      const bool availability_fired = waits.Availability().IsDone();
      const bool updates_fired = waits.Updates().IsDone();
      const bool protection_fired = waits.Protection().IsDone();
      for (base::Task<>* fired : {&waits.Availability(), &waits.Updates(), &waits.Protection()}) {
        if (fired->IsFaulted()) std::rethrow_exception(fired->Error());
      }
      if (*sessions_fired || *grants_fired || availability_fired || updates_fired ||
          protection_fired) {
        // The status about to be read covers every change noticed so far.
        sources.Changes.TryTake();
        if (sources.GrantChanges) sources.GrantChanges->TryTake();
        if (protection_fired) waits.ArmProtection(sources.AccessKey);
        SentStatus sent =
            co_await WriteStatusAsync(output, sources, to_message, max_length, cancel);
        if (availability_fired || sent.Availability != last.Availability) {
          last.Availability = sent.Availability;
          waits.ArmAvailability(sources.Availability, last.Availability);
        }
        if (updates_fired || sent.UpdateChangeCount != last.UpdateChangeCount) {
          last.UpdateChangeCount = sent.UpdateChangeCount;
          waits.ArmUpdates(sources.Updates, last.UpdateChangeCount);
        }
      }
      while (std::optional<T> message = queue.TryRead()) {
        co_await FrameStream::WriteAsync(output, *message, max_length, cancel);
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  co_await waits.StopAsync();
  IndicatorEnd end = EndOf(failure);
  if (end.Reason == IndicatorEndReason::ProtocolViolation) {
    std::rethrow_exception(failure);  // a message over the cap: no fault of the peer's
  }
  co_return end;
}

template asio::awaitable<SentStatus> IndicatorChannel::WriteStatusAsync<pb::ServiceToIndicator>(
    UnixSocket&, const StatusSources&,
    const std::function<pb::ServiceToIndicator(pb::IndicatorStatus)>&, int32_t,
    base::CancellationToken);
template asio::awaitable<IndicatorEnd> IndicatorChannel::WriteAsync<pb::ServiceToIndicator>(
    UnixSocket&, StatusSources, base::BoundedChannel<pb::ServiceToIndicator>,
    std::function<pb::ServiceToIndicator(pb::IndicatorStatus)>, int32_t, base::CancellationToken);
template asio::awaitable<SentStatus> IndicatorChannel::WriteStatusAsync<pb::ServiceToCompanion>(
    UnixSocket&, const StatusSources&,
    const std::function<pb::ServiceToCompanion(pb::IndicatorStatus)>&, int32_t,
    base::CancellationToken);
template asio::awaitable<IndicatorEnd> IndicatorChannel::WriteAsync<pb::ServiceToCompanion>(
    UnixSocket&, StatusSources, base::BoundedChannel<pb::ServiceToCompanion>,
    std::function<pb::ServiceToCompanion(pb::IndicatorStatus)>, int32_t, base::CancellationToken);

asio::awaitable<IndicatorAccept> IndicatorChannel::AcceptAsync(
    IpcChannel channel, UnixSocket& input, UnixSocket& output,
    std::function<CallerCheck()> check_caller, std::chrono::steady_clock::duration timeout,
    base::CancellationToken cancel) {
  co_return co_await Handshake::AcceptAsync(channel, input, output, std::move(check_caller),
                                            timeout, std::move(cancel));
}

asio::awaitable<IndicatorEnd> IndicatorChannel::ServeAsync(
    UnixSocket& input, UnixSocket& output, std::shared_ptr<remote::ActiveSessions> sessions,
    std::function<void()> on_stop, std::shared_ptr<sessions::ClipboardRelay> clipboard,
    std::optional<supervision::IndicatorSessionGrants> grants,
    std::shared_ptr<AvailabilityWatch> availability, std::shared_ptr<IndicatorUpdates> updates,
    std::optional<IndicatorMenuRequests> menu, std::optional<IndicatorClose> close,
    std::optional<IndicatorAccessKey> access_key, base::CancellationToken cancel) {
  if (!sessions) throw ArgumentException("sessions");
  if (!on_stop) throw ArgumentException("onStop");
  auto executor = co_await asio::this_coro::executor;
  StatusSubscriptions subscriptions(sessions, grants);
  base::CancellationSource connection = base::CancellationSource::CreateLinked({cancel});
  IndicatorQueue outgoing(kQueueCapacity);
  auto local = std::make_shared<IndicatorClipboard>(outgoing);
  if (clipboard) clipboard->AttachLocal(local);
  auto sending = std::make_shared<SupportFileSends>();

  StatusSources sources = subscriptions.Sources();
  sources.Availability = availability;
  sources.Updates = updates ? updates->State() : nullptr;
  sources.Close = close;
  sources.AccessKey = access_key;

  IndicatorRequests requests;
  requests.OnStop = on_stop;
  requests.Clipboard = clipboard;
  requests.Grants = grants;
  requests.Updates = updates;
  requests.Menu = menu;
  if (close) requests.OnClose = close->Close;
  requests.Outgoing = outgoing;
  requests.Sending = sending;

  // Named, not converted: g++ 12 destroys a converted temporary argument of a coroutine twice.
  std::function<pb::ServiceToIndicator(pb::IndicatorStatus)> to_message = ToMessage;
  base::Task<IndicatorEnd> push = base::StartTask(
      executor, WriteAsync<pb::ServiceToIndicator>(output, std::move(sources), outgoing, to_message,
                                                   kMaxBytes, connection.Token()));
  base::Task<IndicatorEnd> read =
      base::StartTask(executor, ReadAsync(input, std::move(requests), connection.Token()));
  const size_t first = co_await FirstLoopEndAsync(push, read, connection);
  co_await sending->WaitAllAsync();

  if (clipboard) clipboard->DetachLocal(local.get());
  if (grants) grants->Grants->Link()->DropHeldGrantsRequest(grants->SessionId);
  co_return LoopsEnd(first, push, read, cancel);
}

}  // namespace trd::daemon::ipc
