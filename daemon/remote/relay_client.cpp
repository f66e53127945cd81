#include "daemon/remote/relay_client.h"

#include <boost/asio/this_coro.hpp>

#include "base/asio_cancellation.h"
#include "base/first_of.h"
#include "base/task.h"
#include "daemon/host/interop/failure.h"

namespace trd::daemon::remote {

namespace asio = boost::asio;
using host::interop::ArgumentException;
using host::interop::FailureTypeName;
using std::chrono::nanoseconds;

std::string_view LogName(RelayClientState state) {
  static constexpr std::string_view kNames[] = {"NotStarted", "NoAccess", "Connecting",
                                                "Connected",  "Waiting",  "CredentialRefused",
                                                "Forgotten"};
  const auto i = static_cast<int32_t>(state);
  return i >= 0 && i < 7 ? kNames[i] : std::string_view();
}

namespace {

// Waits until `token` fires, or forever for one that can't; ends when cancelled through its slot.
asio::awaitable<void> Never() { co_await base::WaitAsync(base::CancellationToken()); }

asio::awaitable<void> Notice(const base::ChangeSubscription* subscription,
                             base::CancellationToken cancel) {
  co_await subscription->WaitAsync(std::move(cancel));
}

// Fires `fire` once `delay` has passed on the clock, unless `done` fires first.
asio::awaitable<void> FireAfter(std::shared_ptr<const host::IClock> clock, nanoseconds delay,
                                base::CancellationToken done,
                                std::shared_ptr<base::CancellationSource> fire) {
  co_await clock->DelayAsync(delay, done);
  fire->Cancel();
}

}  // namespace

RelayClient::RelayClient(Parts parts) : parts_(std::move(parts)) {
  if (!parts_.enrollment) throw ArgumentException("enrollment");
  if (!parts_.transport) throw ArgumentException("transport");
  if (!parts_.starter) throw ArgumentException("starter");
  if (!parts_.audit) throw ArgumentException("audit");
  if (!parts_.clock) throw ArgumentException("clock");
  if (!parts_.log) throw ArgumentException("log");
  if (!parts_.backoff) parts_.backoff = std::make_shared<RelayBackoff>();
}

RelayReadinessInputs RelayClient::Hold(
    const std::optional<IUpdateCheckState::Snapshot>& update) const {
  RelayReadinessInputs inputs;
  if (update && update->Installing && update->Version) {
    inputs.Updating = true;
    inputs.Version = *update->Version;
  }
  if (parts_.sessions) {
    if (std::optional<UtcTime> until = parts_.sessions->StopBlockedUntil()) {
      inputs.StopBlocked = true;
      inputs.Remaining = Until(*until - parts_.clock->UtcNow());
    }
    inputs.Closed = parts_.sessions->Closed().has_value();
  }
  return inputs;
}

nanoseconds RelayClient::Online(const std::optional<host::IClock::Monotonic>& welcomed_at) const {
  if (!welcomed_at) return nanoseconds::zero();
  return parts_.clock->MonotonicNow() - *welcomed_at;
}

asio::awaitable<void> RelayClient::RunAsync(base::CancellationToken stop) {
  if (ran_) throw host::interop::InvalidOperationException("A relay client runs once.");
  ran_ = true;
  auto self = shared_from_this();
  RelayBackoff& backoff = *parts_.backoff;
  while (true) {
    stop.ThrowIfCancellationRequested();
    const base::CancellationToken wake =
        parts_.wake ? parts_.wake->Next() : base::CancellationToken();
    base::CancellationSource attempt = base::CancellationSource::CreateLinked({stop, wake});
    Round round;
    std::optional<nanoseconds> asked_wait;
    std::optional<RelayAccess> access;
    std::exception_ptr failure;
    try {
      access = co_await parts_.enrollment->GetAccessAsync(attempt.Token());
      if (!access) {
        SetState(RelayClientState::NoAccess);
        co_return;
      }
      SetState(RelayClientState::Connecting);
      std::shared_ptr<IRelayConnection> connection =
          co_await parts_.transport->ConnectAsync(&*access, attempt.Token());
      std::exception_ptr served;
      try {
        round = co_await ServeAsync(connection, *access, stop, wake);
      } catch (...) {
        served = std::current_exception();
      }
      co_await connection->DisposeAsync();
      if (served) std::rethrow_exception(served);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const RelayConnectionException& e) {
        const bool refused = e.StatusCode() == 401;
        round = {refused ? RelayEnd::Unauthorized : RelayEnd::Failed, nanoseconds::zero()};
        if (e.RetryAfter()) asked_wait = *e.RetryAfter();
        if (refused) {
          parts_.log->CredentialRefused(e.what());
        } else {
          parts_.log->LogConnectionFailed(e.what());
        }
      } catch (const std::exception& e) {
        if (base::IsCancellation(e)) {
          if (stop.IsCancellationRequested() || !wake.IsCancellationRequested()) throw;
          round = {RelayEnd::Resumed, nanoseconds::zero()};
        } else {
          round = {RelayEnd::Failed, nanoseconds::zero()};
          parts_.log->LogFault(FailureTypeName(e));
        }
      }
    }

    const RelayRetry retry = backoff.Next(round.end, round.connected, asked_wait);
    if (!retry.Delay) {
      SetState(RelayClientState::Forgotten);
      if (access) {
        const bool forgotten = co_await ForgetAsync(*access, stop);
        if (round.end == RelayEnd::Uninstall) StartUninstall(forgotten);
      }
      co_return;
    }
    if (round.end == RelayEnd::Replaced) parts_.log->LogReplaced();
    SetState(round.end == RelayEnd::Unauthorized ? RelayClientState::CredentialRefused
                                                 : RelayClientState::Waiting);
    if (round.end == RelayEnd::Resumed) {
      parts_.log->LogResumed();
      continue;
    }
    parts_.log->LogRetrying(*retry.Delay);
    // A wait the relay asked for isn't cut short by a wake.
    const bool asked = asked_wait && *asked_wait > nanoseconds::zero();
    const base::CancellationToken cut_short = asked ? base::CancellationToken() : wake;
    const bool woke = co_await WaitAsync(*retry.Delay, cut_short, stop);
    if (woke) {
      parts_.log->LogResumed();
      backoff.ResetAttempts();
    }
  }
}

asio::awaitable<RelayClient::Round> RelayClient::ServeAsync(
    std::shared_ptr<IRelayConnection> connection, const RelayAccess& access,
    base::CancellationToken stop, base::CancellationToken wake) {
  base::CancellationSource serve = base::CancellationSource::CreateLinked({stop});
  std::optional<base::Task<>> readiness;
  // Named here: a converted temporary argument of a coroutine is destroyed twice by g++ 12.
  std::function<void(base::Task<>)> register_readiness = [&readiness](base::Task<> loop) {
    if (!readiness) readiness = std::move(loop);
  };
  std::exception_ptr failure;
  Round round;
  try {
    round = co_await ReadAsync(connection, access, register_readiness, serve.Token(), stop, wake);
  } catch (...) {
    failure = std::current_exception();
  }
  // No readiness report outlives the connection's round.
  serve.Cancel();
  if (readiness) co_await readiness->WaitAsync({}, asio::as_tuple(asio::use_awaitable));
  if (failure) std::rethrow_exception(failure);
  co_return round;
}

asio::awaitable<RelayClient::Round> RelayClient::ReadAsync(
    std::shared_ptr<IRelayConnection> connection, const RelayAccess& access,
    std::function<void(base::Task<>)> register_readiness, base::CancellationToken serve,
    base::CancellationToken stop, base::CancellationToken wake) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::shared_ptr<IRelayConnection> sender = connection;
  const base::CancellationToken send_stop = stop;
  RelaySend send = [sender, send_stop](std::vector<uint8_t> frame) -> asio::awaitable<void> {
    co_await sender->SendAsync(frame, send_stop);
  };
  auto router = std::make_shared<RelaySessions>(parts_.starter, access.IceServers, send, parts_.log,
                                                access.AccessKey, parts_.audit, parts_.clock);
  std::optional<host::IClock::Monotonic> welcomed_at;
  base::CancellationSource read = base::CancellationSource::CreateLinked({stop, wake});
  // The welcome's deadline, on the client's clock.
  auto deadline = std::make_shared<base::CancellationSource>();
  base::CancellationSource deadline_done = base::CancellationSource::CreateLinked({read.Token()});
  base::Task<> deadline_timer = base::StartTask(
      executor, FireAfter(parts_.clock, kWelcomeLimit, deadline_done.Token(), deadline));
  base::CancellationSource before_welcome =
      base::CancellationSource::CreateLinked({read.Token(), deadline->Token()});
  nanoseconds unheard = kUnheardBeforeWelcome;

  Round result;
  std::exception_ptr failure;
  bool wrong_device = false;
  try {
    while (true) {
      const base::CancellationToken token = welcomed_at ? read.Token() : before_welcome.Token();
      std::optional<std::vector<uint8_t>> bytes = co_await connection->ReceiveAsync(unheard, token);
      if (!bytes) {
        result = {RelayBackoff::FromCloseCode(connection->CloseStatus()), Online(welcomed_at)};
        break;
      }
      const RelayFrame frame = RelayFrame::Parse(*bytes);
      if (frame.Kind == RelayFrameKind::Rejected) {
        parts_.log->LogFrameRefused(frame.Problem.value_or(""));
        if (frame.Type == "request" && frame.SessionId) {
          std::vector<uint8_t> declined =
              RelayOutbound::Declined(*frame.SessionId, RelayDeclineReason::NotReady, std::nullopt);
          co_await send(std::move(declined));
        }
        continue;
      }
      if (frame.Kind == RelayFrameKind::Ignored) continue;
      const RelayInbound& message = *frame.Message;
      if (const auto* welcome = std::get_if<RelayWelcome>(&message)) {
        if (welcome->DeviceId != access.DeviceId) {
          wrong_device = true;
          break;
        }
        welcomed_at = parts_.clock->MonotonicNow();
        unheard = std::chrono::seconds(3 * static_cast<int64_t>(welcome->HeartbeatSeconds));
        SetState(RelayClientState::Connected);
        parts_.log->LogConnected();
        if (parts_.welcomes) parts_.welcomes->Welcomed();
        if (parts_.helper) {
          register_readiness(base::StartTask(executor, ReportReadinessAsync(connection, serve)));
        }
        continue;
      }
      if (std::holds_alternative<RelayDisconnect>(message) ||
          std::holds_alternative<RelayUninstall>(message)) {
        co_await router->EndAsync(SessionEndReason::Revoked);
        result = {std::holds_alternative<RelayDisconnect>(message) ? RelayEnd::Removed
                                                                   : RelayEnd::Uninstall,
                  Online(welcomed_at)};
        deadline_done.Cancel();
        co_await deadline_timer.WaitAsync({}, asio::as_tuple(asio::use_awaitable));
        co_return result;
      }
      co_await router->OnMessageAsync(&message);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  deadline_done.Cancel();
  co_await deadline_timer.WaitAsync({}, asio::as_tuple(asio::use_awaitable));

  if (wrong_device) {
    parts_.log->LogConnectionFailed("the relay's welcome named another device.");
    co_await router->OnConnectionClosedAsync();
    co_return Round{RelayEnd::Failed, nanoseconds::zero()};
  }
  if (!failure) {
    // The relay closed the connection.
    co_await router->OnConnectionClosedAsync();
    co_return result;
  }
  bool stopping = false;
  try {
    std::rethrow_exception(failure);
  } catch (const RelayConnectionException& e) {
    parts_.log->LogConnectionFailed(e.what());
    result = {RelayEnd::Failed, Online(welcomed_at)};
  } catch (const std::exception& e) {
    if (base::IsCancellation(e)) {
      if (wake.IsCancellationRequested() && !stop.IsCancellationRequested()) {
        result = {RelayEnd::Resumed, Online(welcomed_at)};
      } else if (!welcomed_at && deadline->IsCancellationRequested() &&
                 !stop.IsCancellationRequested()) {
        parts_.log->LogConnectionFailed("the relay didn't say welcome within " +
                                        std::to_string(kWelcomeLimit.count()) + " s.");
        result = {RelayEnd::Failed, nanoseconds::zero()};
      } else {
        stopping = true;
      }
    } else {
      parts_.log->LogFault(FailureTypeName(e));
      result = {RelayEnd::Failed, Online(welcomed_at)};
    }
  }
  if (stopping) {
    co_await router->EndAsync(SessionEndReason::Removed);
    std::rethrow_exception(failure);
  }
  co_await router->OnConnectionClosedAsync();
  co_return result;
}

asio::awaitable<void> RelayClient::ReportReadinessAsync(
    std::shared_ptr<IRelayConnection> connection, base::CancellationToken cancel) {
  auto self = shared_from_this();
  RelayReadinessPacer pacer;
  const host::IClock::Monotonic start = parts_.clock->MonotonicNow();
  base::ChangeSubscription helper_changes = parts_.helper->Subscribe();
  std::optional<base::ChangeSubscription> session_changes;
  if (parts_.sessions) session_changes = parts_.sessions->Subscribe();
  try {
    while (true) {
      std::optional<IUpdateCheckState::Snapshot> update;
      if (parts_.update_check) update = parts_.update_check->Current();
      const supervision::HelperStatusSnapshot helper = parts_.helper->Current();
      const nanoseconds now = parts_.clock->MonotonicNow() - start;
      const RelayReadinessPacer::Decision decision = pacer.Next(&helper, now, Hold(update));
      if (decision.Send) {
        const std::vector<uint8_t> frame = RelayOutbound::Status(*decision.Send);
        co_await connection->SendAsync(frame, cancel);
        parts_.log->LogReadinessReported(WireName(decision.Send->State),
                                         decision.Send->Detail.value_or("none"));
      }
      asio::awaitable<void> helper_changed = Notice(&helper_changes, cancel);
      asio::awaitable<void> sessions_changed =
          session_changes ? Notice(&*session_changes, cancel) : Never();
      asio::awaitable<void> update_changed =
          update ? parts_.update_check->WaitForChangeAsync(update->ChangeToken, cancel) : Never();
      asio::awaitable<void> look =
          decision.Pending ? parts_.clock->DelayAsync(
                                 std::max(decision.LookAt - (parts_.clock->MonotonicNow() - start),
                                          nanoseconds::zero()),
                                 cancel)
                           : Never();
      co_await base::FirstOf(std::move(helper_changed), std::move(sessions_changed),
                             std::move(update_changed), std::move(look));
      cancel.ThrowIfCancellationRequested();
    }
  } catch (const std::exception& e) {
    if (base::IsCancellation(e) && cancel.IsCancellationRequested()) co_return;
    parts_.log->ReadinessFault(FailureTypeName(e));
  }
}

asio::awaitable<bool> RelayClient::WaitAsync(nanoseconds delay, base::CancellationToken wake,
                                             base::CancellationToken stop) {
  base::CancellationSource either = base::CancellationSource::CreateLinked({stop, wake});
  try {
    co_await parts_.clock->DelayAsync(delay, either.Token());
  } catch (const std::exception& e) {
    if (!base::IsCancellation(e)) throw;
    if (wake.IsCancellationRequested() && !stop.IsCancellationRequested()) co_return true;
    throw;
  }
  co_return false;
}

asio::awaitable<bool> RelayClient::ForgetAsync(const RelayAccess& access,
                                               base::CancellationToken stop) {
  while (true) {
    switch (parts_.enrollment->Forget(access)) {
      case 0:
        parts_.log->LogRemoved();
        co_return true;
      case 1:
        parts_.log->LogRemovalSkipped();
        co_return false;
      default: {
        const RelayRetry retry = parts_.backoff->Next(RelayEnd::Failed, nanoseconds::zero(), {});
        parts_.log->LogRemovalFailed(*retry.Delay);
        co_await parts_.clock->DelayAsync(*retry.Delay, stop);
      }
    }
  }
}

void RelayClient::StartUninstall(bool forgotten) {
  if (!forgotten) {
    parts_.log->LogUninstallSkipped("a newer enrollment's credential is kept");
    return;
  }
  if (!parts_.uninstaller) {
    parts_.log->LogUninstallSkipped("this agent doesn't uninstall itself");
    return;
  }
  try {
    const ISelfUninstall::Started started = parts_.uninstaller->Start();
    parts_.log->LogUninstallStarted(started.OutputPath);
  } catch (const std::exception& e) {
    parts_.log->UninstallNotStarted(e.what());
  }
}

// ---- status ----

bool RelayStatus::Connected() const {
  const std::shared_ptr<RelayClient> client = client_.load();
  return client && client->State() == RelayClientState::Connected;
}

void RelayStatus::WriteTo(tovanremotedesktop::ipc::v1::StatusResponse* status) const {
  if (status == nullptr) throw ArgumentException("status");
  status->set_relay_expected(expected_);
  status->set_relay_connected(Connected());
}

// ---- runner ----

asio::awaitable<void> RelayRunner::RunAsync(Factory factory, NextChange next_change,
                                            Tracker tracker, base::CancellationToken stop) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  while (true) {
    stop.ThrowIfCancellationRequested();
    const base::OneShot changed = next_change();
    std::shared_ptr<RelayClient> client = factory();
    tracker(client);
    base::CancellationSource round = base::CancellationSource::CreateLinked({stop});
    base::Task<> run = base::StartTask(executor, client->RunAsync(round.Token()));
    {
      asio::awaitable<void> ran = run.WaitAsync({}, asio::use_awaitable);
      asio::awaitable<void> change = changed.WaitAsync(stop);
      try {
        const std::size_t first = co_await base::FirstOf(std::move(ran), std::move(change));
        if (first == 1) round.Cancel();
      } catch (const std::exception& e) {
        if (!base::IsCancellation(e)) throw;
        round.Cancel();
      }
    }
    co_await run.WaitAsync({}, asio::as_tuple(asio::use_awaitable));
    if (run.IsFaulted()) {
      const bool cancelled = run.IsCancelled() && round.IsCancellationRequested();
      if (!cancelled) std::rethrow_exception(run.Error());
    }
    stop.ThrowIfCancellationRequested();
    co_await changed.WaitAsync(stop);
  }
}

}  // namespace trd::daemon::remote
