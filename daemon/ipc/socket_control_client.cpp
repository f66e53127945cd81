#include "daemon/ipc/socket_control_client.h"

#include <cerrno>

#include <boost/system/system_error.hpp>

#include "base/secret_bytes.h"
#include "daemon/ipc/socket_clients.h"

namespace trd::daemon::ipc {

namespace asio = boost::asio;
using host::interop::ArgumentException;

namespace {

constexpr size_t kKeyBytes = ControlMessages::kAccessKeyBytes;

void CheckKey(const SocketControlClient::Key& key) {
  if (key && key->size() != kKeyBytes) {
    throw ArgumentException("An access key is 16 bytes.", "accessKey");
  }
}

std::string KeyBytes(std::span<const uint8_t> key) {
  return std::string(reinterpret_cast<const char*>(key.data()), key.size());
}

// The socket failure inside a failure, when it is one: a boost or std system error.
std::optional<std::error_code> SocketError(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    return std::error_code(e.code().value(), std::generic_category());
  } catch (const std::system_error& e) {
    return e.code();
  } catch (...) {
  }
  return std::nullopt;
}

template <class T>
bool Is(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const T&) {
    return true;
  } catch (...) {
  }
  return false;
}

void CloseQuietly(UnixSocket& socket) {
  boost::system::error_code ignored;
  socket.close(ignored);
}

}  // namespace

std::string LogText(const AccessKeyScreenHold& hold) {
  return "AccessKeyScreenHold { Connected = " + std::to_string(hold.Connected) +
         ", Release = " + (hold.Release ? "AccessKeyHoldConnection" : "(null)") +
         ", Lost = CancellationToken }";
}

SocketControlClient::SocketControlClient()
    : SocketControlClient([](Duration timeout, base::CancellationToken cancel) {
        return SocketClients::ConnectAsync(IpcChannel::Control, timeout, std::move(cancel));
      }) {}

SocketControlClient::SocketControlClient(Connect connect) : connect_(std::move(connect)) {
  if (!connect_) throw ArgumentException("connect");
}

asio::awaitable<UnixSocket> SocketControlClient::ConnectAsync(Duration timeout,
                                                              base::CancellationToken cancel) {
  step_ = ControlStep::Connecting;
  co_return co_await connect_(timeout, std::move(cancel));
}

asio::awaitable<std::optional<pb::ControlResponse>> SocketControlClient::ExchangeAsync(
    UnixSocket& socket, const pb::ControlRequest& request, base::CancellationToken cancel) {
  std::exception_ptr failure;
  try {
    // Named, not converted: g++ 12 destroys a converted temporary argument of a coroutine twice.
    std::function<void(ControlStep)> reached = [this](ControlStep step) { step_ = step; };
    co_return co_await ControlExchange::RequestAsync(socket, request, reached, cancel);
  } catch (...) {
    failure = std::current_exception();
  }
  CloseQuietly(socket);
  std::rethrow_exception(failure);
}

asio::awaitable<std::optional<pb::ControlResponse>> SocketControlClient::RequestAsync(
    const pb::ControlRequest& request, Duration timeout, base::CancellationToken cancel) {
  UnixSocket socket = co_await ConnectAsync(timeout, cancel);
  std::optional<pb::ControlResponse> response = co_await ExchangeAsync(socket, request, cancel);
  CloseQuietly(socket);
  co_return response;
}

template <class Answer>
asio::awaitable<std::optional<Answer>> SocketControlClient::AnswerAsync(
    pb::ControlRequest request, bool (pb::ControlResponse::*has)() const,
    const Answer& (pb::ControlResponse::*get)() const, Duration timeout,
    base::CancellationToken cancel) {
  std::optional<pb::ControlResponse> response;
  std::exception_ptr failure;
  try {
    response = co_await RequestAsync(request, timeout, cancel);
  } catch (...) {
    failure = std::current_exception();
  }
  if (request.has_enroll()) {
    base::SecureZero(*request.mutable_enroll()->mutable_access_key());
    base::SecureZero(*request.mutable_enroll()->mutable_registration_token());
  }
  if (request.has_access_key()) base::SecureZero(*request.mutable_access_key()->mutable_key());
  if (failure) std::rethrow_exception(failure);
  if (!response || !((*response).*has)()) co_return std::nullopt;
  co_return ((*response).*get)();
}

asio::awaitable<std::optional<pb::StatusResponse>> SocketControlClient::RequestStatusAsync(
    Duration timeout, base::CancellationToken cancel) {
  pb::ControlRequest request;
  request.mutable_status();
  return AnswerAsync(std::move(request), &pb::ControlResponse::has_status,
                     &pb::ControlResponse::status, timeout, std::move(cancel));
}

asio::awaitable<std::optional<pb::UpdateHoldResponse>> SocketControlClient::RequestUpdateHoldAsync(
    Duration timeout, base::CancellationToken cancel) {
  pb::ControlRequest request;
  request.mutable_update_hold();
  return AnswerAsync(std::move(request), &pb::ControlResponse::has_update_hold,
                     &pb::ControlResponse::update_hold, timeout, std::move(cancel));
}

asio::awaitable<std::optional<pb::EnrollResponse>> SocketControlClient::RequestEnrollAsync(
    std::string_view registration_token, Key access_key, bool remove_access_key, Duration timeout,
    base::CancellationToken cancel) {
  if (!ControlMessages::IsRegistrationToken(registration_token)) {
    throw ArgumentException("A registration token is at most 1024 bytes of printable ASCII.",
                            "registrationToken");
  }
  CheckKey(access_key);
  if (access_key && remove_access_key) {
    throw ArgumentException("A key to keep and the key's removal can't both be asked for.",
                            "removeAccessKey");
  }
  pb::ControlRequest request;
  pb::EnrollRequest* enroll = request.mutable_enroll();
  enroll->set_registration_token(std::string(registration_token));
  if (access_key) enroll->set_access_key(KeyBytes(*access_key));
  enroll->set_remove_access_key(remove_access_key);
  co_return co_await AnswerAsync(std::move(request), &pb::ControlResponse::has_enroll,
                                 &pb::ControlResponse::enroll, timeout, std::move(cancel));
}

asio::awaitable<std::optional<pb::AccessKeyResponse>> SocketControlClient::RequestAccessKeyAsync(
    Key key, Duration timeout, base::CancellationToken cancel) {
  CheckKey(key);
  pb::ControlRequest request;
  pb::AccessKeyRequest* access_key = request.mutable_access_key();
  if (key) access_key->set_key(KeyBytes(*key));
  co_return co_await AnswerAsync(std::move(request), &pb::ControlResponse::has_access_key,
                                 &pb::ControlResponse::access_key, timeout, std::move(cancel));
}

asio::awaitable<std::optional<pb::AccessKeyResponse>>
SocketControlClient::RequestAccessKeyIfNoneAsync(Key key, Duration timeout,
                                                 base::CancellationToken cancel) {
  if (!key) throw ArgumentException("accessKey");
  CheckKey(key);
  pb::ControlRequest request;
  pb::AccessKeyRequest* access_key = request.mutable_access_key();
  access_key->set_key(KeyBytes(*key));
  access_key->set_only_if_none(true);
  co_return co_await AnswerAsync(std::move(request), &pb::ControlResponse::has_access_key,
                                 &pb::ControlResponse::access_key, timeout, std::move(cancel));
}

asio::awaitable<std::optional<pb::AccessKeyResponse>>
SocketControlClient::RequestAccessKeyRemovalEndingProtectionAsync(Duration timeout,
                                                                  base::CancellationToken cancel) {
  pb::ControlRequest request;
  request.mutable_access_key()->set_end_protection(true);
  return AnswerAsync(std::move(request), &pb::ControlResponse::has_access_key,
                     &pb::ControlResponse::access_key, timeout, std::move(cancel));
}

asio::awaitable<std::optional<AccessKeyScreenHold>> SocketControlClient::HoldForAccessKeyAsync(
    Duration timeout, base::CancellationToken cancel) {
  UnixSocket socket = co_await ConnectAsync(timeout, cancel);
  pb::ControlRequest request;
  request.mutable_access_key_hold();
  std::optional<pb::ControlResponse> response = co_await ExchangeAsync(socket, request, cancel);
  if (response && response->has_access_key_hold() &&
      response->access_key_hold().outcome() == pb::ACCESS_KEY_HOLD_OUTCOME_HELD) {
    auto held = std::make_shared<AccessKeyHoldConnection>(std::move(socket));
    co_return AccessKeyScreenHold{response->access_key_hold().active_session_count(), held,
                                  held->Closed()};
  }
  CloseQuietly(socket);
  co_return std::nullopt;
}

std::optional<ControlFailure> SocketControlRequests::Sort(const std::exception_ptr& failure,
                                                          ControlStep step,
                                                          const base::CancellationToken& cancel,
                                                          std::string_view operation) {
  if (Is<UntrustedSocketServerException>(failure)) {
    return ControlFailure{5, std::string(kUntrustedText)};
  }
  const std::optional<std::error_code> socket_error = SocketError(failure);
  if (socket_error && socket_error->value() == EACCES) {
    return ControlFailure{4, std::string(kNotRootText)};
  }
  const bool cancelled = base::IsCancellation(failure);
  const bool io = (socket_error && !cancelled) || Is<host::interop::IoException>(failure);
  const bool protocol = Is<IpcProtocolException>(failure);
  switch (step) {
    case ControlStep::Connecting:
      if (cancelled && !cancel.IsCancellationRequested()) return std::nullopt;  // connect limit
      if (io || protocol) return std::nullopt;  // nobody listening yet
      break;
    case ControlStep::Handshake:
      if (io || protocol) return std::nullopt;  // nothing was sent yet
      break;
    case ControlStep::WaitingForAnswer:
      if (io || protocol) return ControlFailure{1, NoAnswerText(operation)};
      break;
  }
  std::rethrow_exception(failure);
}

std::string SocketControlRequests::NoAnswerText(std::string_view operation) {
  return "Tovan Remote Desktop didn't answer the " + std::string(operation) +
         " request. Run status to check it.";
}

}  // namespace trd::daemon::ipc
