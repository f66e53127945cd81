#include "daemon/ipc/control_channel.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/asio_cancellation.h"
#include "base/secret_bytes.h"
#include "daemon/host/interop/failure.h"
#include "daemon/ipc/frame_stream.h"

namespace trd::daemon::ipc {

namespace asio = boost::asio;
using host::interop::ArgumentException;

namespace {

constexpr int32_t kFrameCap = 65536;

ControlResult Ended(ControlOutcome outcome) {
  ControlResult r;
  r.Outcome = outcome;
  return r;
}

// A protocol violation by a request that failed its checks: no error, nothing more written.
ControlResult Violation() { return Ended(ControlOutcome::ProtocolViolation); }

// A copy of a key taken out of a request, wiped when it goes.
struct KeyCopy {
  base::SecretBytes bytes;
  bool present = false;
  explicit KeyCopy(const std::string& field)
      : bytes(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(field.data()), field.size())),
        present(!field.empty()) {}
  AccessKeyBytes View() const {
    if (!present) return std::nullopt;
    return bytes.Span();
  }
};

bool IsPeerFailure(const std::exception_ptr& e, const base::CancellationToken& cancel) {
  return PeerFailures::Is(e, cancel);
}

// Runs one step that talks to the peer: a peer's failure becomes a result, anything else (the
// caller's cancellation included) passes on.
template <class Step>
asio::awaitable<std::optional<ControlResult>> PeerStep(Step step, base::CancellationToken cancel) {
  std::exception_ptr failure;
  try {
    co_await step();
    co_return std::nullopt;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!IsPeerFailure(failure, cancel)) std::rethrow_exception(failure);
  co_return ControlConnection::PeerFailure(failure);
}

// Writes one answer; a peer's failure of the write becomes the result.
asio::awaitable<std::optional<ControlResult>> Answer(UnixSocket& output,
                                                     const pb::ControlResponse& response,
                                                     base::CancellationToken cancel) {
  co_return co_await PeerStep(
      [&]() -> asio::awaitable<void> {
        co_await FrameStream::WriteAsync(output, response, kFrameCap, cancel);
      },
      cancel);
}

bool KeyChecksPass(const pb::AccessKeyRequest& r) {
  if (r.end_protection()) return r.key().empty() && !r.only_if_none();
  if (r.only_if_none()) return r.key().size() == ControlMessages::kAccessKeyBytes;
  return ControlMessages::IsAccessKey(r.key());
}

pb::AccessKeyResponse NotAvailable() {
  pb::AccessKeyResponse r;
  r.set_outcome(pb::ACCESS_KEY_OUTCOME_NOT_AVAILABLE);
  return r;
}

asio::awaitable<ControlResult> ServeEnrollAsync(UnixSocket& output, pb::EnrollRequest& e,
                                                const ControlHandlers& handlers,
                                                base::CancellationToken cancel) {
  if (!ControlMessages::IsRegistrationToken(e.registration_token()) ||
      !ControlMessages::IsAccessKey(e.access_key()) ||
      (e.remove_access_key() && !e.access_key().empty())) {
    co_return Violation();
  }
  pb::ControlResponse response;
  if (!e.access_key().empty() && !handlers.AccessKey) {
    response.mutable_enroll()->set_outcome(pb::ENROLL_OUTCOME_ACCESS_KEY_NOT_AVAILABLE);
    if (auto failed = co_await Answer(output, response, cancel)) co_return *failed;
    ControlResult r = Ended(ControlOutcome::AccessKeyNotKept);
    r.EnrollOutcome = pb::ENROLL_OUTCOME_ACCESS_KEY_NOT_AVAILABLE;
    co_return r;
  }
  pb::EnrollOutcome outcome;
  {
    KeyCopy key(e.access_key());
    ControlConnection::Clear(e.mutable_access_key());
    // The handler gets the only other copy of the token.
    std::string token = e.registration_token();
    ControlConnection::Clear(e.mutable_registration_token());
    if (e.remove_access_key() && handlers.EnrollRemovingAccessKey) {
      outcome = co_await handlers.EnrollRemovingAccessKey(std::move(token), cancel);
    } else {
      outcome = co_await handlers.Enroll(std::move(token), key.View(), cancel);
    }
  }
  pb::EnrollResponse& answer = *response.mutable_enroll();
  answer.set_outcome(outcome);
  if (outcome == pb::ENROLL_OUTCOME_ENROLLED && handlers.AccessKeyId) {
    if (std::optional<std::string> id = handlers.AccessKeyId()) answer.set_access_key_id(*id);
  }
  if (auto failed = co_await Answer(output, response, cancel)) co_return *failed;
  ControlResult r = Ended(ControlOutcome::EnrollServed);
  r.EnrollOutcome = outcome;
  co_return r;
}

asio::awaitable<ControlResult> ServeAccessKeyAsync(UnixSocket& output, pb::AccessKeyRequest& a,
                                                   const ControlHandlers& handlers,
                                                   base::CancellationToken cancel) {
  if (!KeyChecksPass(a)) co_return Violation();
  pb::ControlResponse response;
  {
    KeyCopy key(a.key());
    ControlConnection::Clear(a.mutable_key());
    pb::AccessKeyResponse answer = NotAvailable();
    if (a.end_protection()) {
      if (handlers.RemoveAccessKeyEndingProtection)
        answer = co_await handlers.RemoveAccessKeyEndingProtection(cancel);
    } else if (!a.only_if_none()) {
      if (handlers.AccessKey) answer = co_await handlers.AccessKey(key.View(), cancel);
    } else if (handlers.AccessKeyIfNone) {
      answer = co_await handlers.AccessKeyIfNone(key.bytes.Span(), cancel);
    }
    *response.mutable_access_key() = std::move(answer);
  }
  if (auto failed = co_await Answer(output, response, cancel)) co_return *failed;
  co_return Ended(ControlOutcome::AccessKeyServed);
}

asio::awaitable<ControlResult> ServeAccessKeyHoldAsync(UnixSocket& input, UnixSocket& output,
                                                       const ControlHandlers& handlers,
                                                       base::CancellationToken cancel) {
  if (!handlers.HoldForAccessKey) co_return Violation();
  // The hold lasts until the wait has ended, whatever happens meanwhile.
  ControlHandlers::HeldForAccessKey held = handlers.HoldForAccessKey();
  pb::ControlResponse response;
  pb::AccessKeyHoldResponse& answer = *response.mutable_access_key_hold();
  answer.set_outcome(pb::ACCESS_KEY_HOLD_OUTCOME_HELD);
  answer.set_active_session_count(held.second);
  if (auto failed = co_await Answer(output, response, cancel)) co_return *failed;
  co_return co_await ControlConnection::WaitForCloseAsync(
      input, handlers.AccessKeyHoldLimit.value_or(ControlHandlers::kAccessKeyHoldLimit), cancel);
}

asio::awaitable<ControlResult> CarryOutAsync(UnixSocket& input, UnixSocket& output,
                                             pb::ControlRequest& request,
                                             const ControlHandlers& handlers,
                                             base::CancellationToken cancel) {
  pb::ControlResponse response;
  switch (request.request_case()) {
    case pb::ControlRequest::kStatus: {
      *response.mutable_status() = handlers.Status();
      if (auto failed = co_await Answer(output, response, cancel)) co_return *failed;
      co_return Ended(ControlOutcome::StatusServed);
    }
    case pb::ControlRequest::kEnroll:
      co_return co_await ServeEnrollAsync(output, *request.mutable_enroll(), handlers, cancel);
    case pb::ControlRequest::kAccessKey:
      co_return co_await ServeAccessKeyAsync(output, *request.mutable_access_key(), handlers,
                                             cancel);
    case pb::ControlRequest::kUpdateHold: {
      pb::UpdateHoldOutcome outcome =
          handlers.HoldForUpdate ? handlers.HoldForUpdate() : pb::UPDATE_HOLD_OUTCOME_NOT_AVAILABLE;
      response.mutable_update_hold()->set_outcome(outcome);
      if (auto failed = co_await Answer(output, response, cancel)) co_return *failed;
      ControlResult r = Ended(ControlOutcome::UpdateHoldServed);
      r.UpdateHoldOutcome = outcome;
      co_return r;
    }
    case pb::ControlRequest::kAccessKeyHold:
      co_return co_await ServeAccessKeyHoldAsync(input, output, handlers, cancel);
    case pb::ControlRequest::kHello:
    case pb::ControlRequest::REQUEST_NOT_SET:
      break;
  }
  co_return Violation();
}

}  // namespace

std::string_view LogName(ControlOutcome outcome) {
  switch (outcome) {
    case ControlOutcome::StatusServed:
      return "StatusServed";
    case ControlOutcome::EnrollServed:
      return "EnrollServed";
    case ControlOutcome::AccessKeyServed:
      return "AccessKeyServed";
    case ControlOutcome::AccessKeyNotKept:
      return "AccessKeyNotKept";
    case ControlOutcome::UpdateHoldServed:
      return "UpdateHoldServed";
    case ControlOutcome::AccessKeyHoldServed:
      return "AccessKeyHoldServed";
    case ControlOutcome::CallerRejected:
      return "CallerRejected";
    case ControlOutcome::ProtocolViolation:
      return "ProtocolViolation";
    case ControlOutcome::TimedOut:
      return "TimedOut";
    case ControlOutcome::Disconnected:
      return "Disconnected";
  }
  return "Unknown";
}

std::function<ControlHandlers::HeldForAccessKey()> ControlHandlers::ForAccessKeyHold(
    std::shared_ptr<remote::ActiveSessions> sessions) {
  if (!sessions) throw ArgumentException("sessions");
  return [sessions]() -> HeldForAccessKey {
    remote::ActiveSessions::AccessKeyHold hold = sessions->HoldForAccessKey();
    // A failure of the count releases the hold on the way out.
    auto count = static_cast<uint32_t>(sessions->Snapshot().Sessions.size());
    return {std::move(hold), count};
  };
}

bool ControlMessages::IsRegistrationToken(std::string_view text) {
  // Every unit must be printable ASCII, so the UTF-16 length is the byte length.
  if (text.empty() || text.size() > kMaxTokenUnits) return false;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 33 || u > 126) return false;
  }
  return true;
}

bool ControlMessages::IsAccessKey(std::string_view bytes) {
  return bytes.empty() || bytes.size() == kAccessKeyBytes;
}

ControlResult ControlConnection::PeerFailure(std::exception_ptr error) {
  ControlResult r;
  r.Error = error;
  try {
    std::rethrow_exception(error);
  } catch (const IpcProtocolException&) {
    r.Outcome = ControlOutcome::ProtocolViolation;
  } catch (const std::exception& e) {
    r.Outcome = base::IsCancellation(e) ? ControlOutcome::TimedOut : ControlOutcome::Disconnected;
  } catch (...) {
    r.Outcome = ControlOutcome::Disconnected;
  }
  return r;
}

void ControlConnection::Clear(std::string* bytes) {
  if (bytes != nullptr) base::SecureZero(*bytes);
}

asio::awaitable<ControlResult> ControlConnection::ServeAsync(
    UnixSocket& input, UnixSocket& output, std::function<CallerCheck()> check_caller,
    ControlHandlers handlers, base::CancellationToken cancel) {
  co_return co_await ServeAsync(input, output, std::move(check_caller), std::move(handlers),
                                kHelloLimit, kRequestLimit, std::move(cancel));
}

asio::awaitable<ControlResult> ControlConnection::ServeAsync(
    UnixSocket& input, UnixSocket& output, std::function<CallerCheck()> check_caller,
    ControlHandlers handlers, std::chrono::steady_clock::duration hello_limit,
    std::chrono::steady_clock::duration request_limit, base::CancellationToken cancel) {
  if (!check_caller) throw ArgumentException("checkCaller");
  if (!handlers.Status || !handlers.Enroll) throw ArgumentException("handlers");

  // 1. The Hello, within its limit.
  if (auto failed = co_await PeerStep(
          [&]() -> asio::awaitable<void> {
            base::CancellationSource limit =
                base::CancellationSource::CreateLinked(cancel, hello_limit);
            co_await Handshake::ReadHelloAsync(input, IpcChannel::Control, limit.Token());
          },
          cancel)) {
    co_return *failed;
  }

  // 2. The caller, read again: nothing is written to one that fails.
  auto [check, check_error] = Handshake::JudgeCaller(check_caller);
  if (check != CallerCheck::Allowed) {
    ControlResult r = Ended(ControlOutcome::CallerRejected);
    r.Check = check;
    r.Error = check_error;
    co_return r;
  }

  // 4. The Welcome.
  if (auto failed = co_await PeerStep(
          [&]() -> asio::awaitable<void> {
            co_await Handshake::WriteWelcomeAsync(output, IpcChannel::Control, cancel);
          },
          cancel)) {
    co_return *failed;
  }

  // 5. One request, within its limit of the Welcome. Its frame is wiped once parsed, and so are
  // the secrets of the parsed request once carried out.
  std::optional<pb::ControlRequest> request;
  struct WipeRequest {
    std::optional<pb::ControlRequest>& r;
    ~WipeRequest() {
      if (!r) return;
      if (r->has_enroll()) {
        Clear(r->mutable_enroll()->mutable_registration_token());
        Clear(r->mutable_enroll()->mutable_access_key());
      }
      if (r->has_access_key()) Clear(r->mutable_access_key()->mutable_key());
    }
  } wipe_request{request};
  if (auto failed = co_await PeerStep(
          [&]() -> asio::awaitable<void> {
            base::CancellationSource limit =
                base::CancellationSource::CreateLinked(cancel, request_limit);
            request = co_await FrameStream::ReadAsync<pb::ControlRequest>(
                input, kFrameCap, limit.Token(), FrameStream::Body::Wiped);
          },
          cancel)) {
    co_return *failed;
  }
  if (!request) co_return Violation();

  // 6. The request, by its set field, with the caller's cancellation only.
  co_return co_await CarryOutAsync(input, output, *request, handlers, cancel);
}

asio::awaitable<ControlResult> ControlConnection::WaitForCloseAsync(
    UnixSocket& input, std::chrono::steady_clock::duration limit, base::CancellationToken cancel) {
  base::CancellationSource timed = base::CancellationSource::CreateLinked(cancel, limit);
  uint8_t byte;
  auto [ec, n] = co_await input.async_read_some(
      asio::buffer(&byte, 1),
      base::WithCancellation(timed.Token(), asio::as_tuple(asio::use_awaitable)));
  if (!ec && n == 1) co_return Violation();
  if (cancel.IsCancellationRequested()) base::ThrowCancelled();
  // The client closed, the limit passed, or the socket failed: the hold has ended.
  co_return Ended(ControlOutcome::AccessKeyHoldServed);
}

asio::awaitable<pb::EnrollOutcome> EnrollEndsClose::RunAsync(
    std::function<asio::awaitable<pb::EnrollOutcome>()> enrolling,
    std::shared_ptr<remote::ActiveSessions> sessions,
    std::function<void(const remote::CloseBlock&)> close_ended) {
  if (!enrolling) throw ArgumentException("enrolling");
  if (!sessions) throw ArgumentException("sessions");
  if (!close_ended) throw ArgumentException("closeEnded");
  pb::EnrollOutcome outcome = co_await enrolling();
  if (outcome == pb::ENROLL_OUTCOME_ENROLLED) {
    if (std::optional<remote::CloseBlock> ended = sessions->EndCloseBlock()) close_ended(*ended);
  }
  co_return outcome;
}

// ---------------------------------------------------------------------------

asio::awaitable<std::optional<pb::ControlResponse>> ControlExchange::RequestAsync(
    UnixSocket& connection, const pb::ControlRequest& request,
    std::function<void(ControlStep)> reached, base::CancellationToken cancel) {
  if (!reached) throw ArgumentException("reached");
  if (request.request_case() == pb::ControlRequest::REQUEST_NOT_SET) {
    throw ArgumentException("request");
  }
  reached(ControlStep::Handshake);
  co_await Handshake::WriteHelloAsync(connection, IpcChannel::Control, cancel);
  co_await Handshake::ReadWelcomeAsync(connection, IpcChannel::Control, cancel);
  reached(ControlStep::WaitingForAnswer);
  // The request may carry a registration token or an access key.
  co_await FrameStream::WriteAsync(connection, request, kFrameCap, cancel,
                                   FrameStream::Body::Wiped);
  co_return co_await FrameStream::ReadAsync<pb::ControlResponse>(connection, kFrameCap, cancel);
}

AccessKeyHoldConnection::AccessKeyHoldConnection(UnixSocket connection)
    : connection_(std::make_shared<UnixSocket>(std::move(connection))),
      closed_(std::make_shared<base::CancellationSource>()),
      disposed_(std::make_shared<std::atomic<bool>>(false)) {
  if (!connection_->is_open()) throw ArgumentException("connection");
  watch_ = base::StartTask(connection_->get_executor(),
                           WatchAsync(connection_, disposing_.Token(), closed_, disposed_));
}

AccessKeyHoldConnection::~AccessKeyHoldConnection() {
  disposed_->store(true);
  disposing_.Cancel();
}

asio::awaitable<void> AccessKeyHoldConnection::WatchAsync(
    std::shared_ptr<UnixSocket> connection, base::CancellationToken disposing,
    std::shared_ptr<base::CancellationSource> closed, std::shared_ptr<std::atomic<bool>> disposed) {
  uint8_t byte;
  for (;;) {
    auto [ec, n] = co_await connection->async_read_some(
        asio::buffer(&byte, 1),
        base::WithCancellation(disposing, asio::as_tuple(asio::use_awaitable)));
    if (!ec && n > 0) continue;  // the daemon sends nothing more; a stray byte changes nothing
    break;
  }
  if (!disposed->load()) closed->Cancel();
}

asio::awaitable<void> AccessKeyHoldConnection::DisposeAsync() {
  if (disposed_->exchange(true)) co_return;
  disposing_.Cancel();
  co_await watch_.WaitAsync();
  boost::system::error_code ignored;
  connection_->shutdown(asio::socket_base::shutdown_both, ignored);
  connection_->close(ignored);
}

}  // namespace trd::daemon::ipc
