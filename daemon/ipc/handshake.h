// The first exchange of every connection: the client's Hello, the daemon's
// Welcome. Both sides of it, and the accept step that the agent's, the
// indicator's and the companion's channels run around it.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "Ipc/local_ipc.pb.h"
#include "base/cancellation.h"
#include "daemon/host/interop/failure.h"
#include "daemon/ipc/frame_stream.h"
#include "daemon/ipc/ipc_channel.h"
#include "daemon/ipc/ipc_errors.h"
#include "daemon/ipc/socket_caller.h"

namespace trd::daemon::ipc {

namespace pb = ::tovanremotedesktop::ipc::v1;

// Which failures end a connection as the peer's doing: a protocol breach, an
// input/output failure of the socket, or a cancellation that `token` did not
// ask for (a time limit of the connection).
struct PeerFailures {
  static bool Is(const std::exception_ptr& failure, const base::CancellationToken& token);
};

enum class ChannelAcceptOutcome : int32_t {
  Accepted = 0,
  CallerRejected = 1,
  VersionMismatch = 2,
  ProtocolViolation = 3,
  TimedOut = 4,
  Disconnected = 5,
};
using HelperAcceptOutcome = ChannelAcceptOutcome;
using IndicatorAcceptOutcome = ChannelAcceptOutcome;
std::string_view LogName(ChannelAcceptOutcome outcome);

// How a handshake went. `Caller` is the check's verdict for CallerRejected and
// Allowed otherwise; `Error` is the failure behind it, when there is one.
struct ChannelAccept {
  ChannelAcceptOutcome Outcome = ChannelAcceptOutcome::Accepted;
  CallerCheck Caller = CallerCheck::Allowed;
  std::exception_ptr Error;
  friend bool operator==(const ChannelAccept& a, const ChannelAccept& b) {
    return a.Outcome == b.Outcome && a.Caller == b.Caller && a.Error == b.Error;
  }
};
using HelperAccept = ChannelAccept;
using IndicatorAccept = ChannelAccept;

// The outcome a peer's failure of the accept step gives.
ChannelAcceptOutcome AcceptFailure(const std::exception_ptr& failure);

struct Handshake {
  // The Hello version each channel's client writes: 2 on Companion, 1 elsewhere.
  static uint32_t HelloVersion(IpcChannel channel);
  // The Welcome version the daemon sends: 2 on Companion, 1 elsewhere.
  static uint32_t WelcomeVersion(IpcChannel channel);
  // Helper and Indicator accept version 1 only; Control and Companion any.
  static bool AcceptsVersion(IpcChannel channel, uint32_t version);

  // The first frame (at most 64 bytes) as the channel's client envelope; "The
  // first message isn't Hello." when the stream ends first or another case is set.
  template <class Stream>
  static boost::asio::awaitable<pb::Hello> ReadHelloAsync(Stream& stream, IpcChannel channel,
                                                          base::CancellationToken token) {
    switch (channel) {
      case IpcChannel::Helper:
        co_return co_await ReadHelloOf<pb::HelperToService>(stream, token);
      case IpcChannel::Indicator:
        co_return co_await ReadHelloOf<pb::IndicatorToService>(stream, token);
      case IpcChannel::Control:
        co_return co_await ReadHelloOf<pb::ControlRequest>(stream, token);
      case IpcChannel::Companion:
        co_return co_await ReadHelloOf<pb::CompanionToService>(stream, token);
    }
    throw host::interop::ArgumentOutOfRangeException("channel");
  }

  template <class Stream>
  static boost::asio::awaitable<void> WriteWelcomeAsync(Stream& stream, IpcChannel channel,
                                                        base::CancellationToken token) {
    int32_t cap = IpcLimits::ServerToClientMaxBytes(channel);
    uint32_t version = WelcomeVersion(channel);
    switch (channel) {
      case IpcChannel::Helper:
        co_await WriteFirstAsync(stream, &pb::ServiceToHelper::mutable_welcome, version, cap,
                                 token);
        co_return;
      case IpcChannel::Indicator:
        co_await WriteFirstAsync(stream, &pb::ServiceToIndicator::mutable_welcome, version, cap,
                                 token);
        co_return;
      case IpcChannel::Control:
        co_await WriteFirstAsync(stream, &pb::ControlResponse::mutable_welcome, version, cap,
                                 token);
        co_return;
      case IpcChannel::Companion:
        co_await WriteFirstAsync(stream, &pb::ServiceToCompanion::mutable_welcome, version, cap,
                                 token);
        co_return;
    }
  }

  // The client's side.
  template <class Stream>
  static boost::asio::awaitable<void> WriteHelloAsync(Stream& stream, IpcChannel channel,
                                                      base::CancellationToken token) {
    uint32_t version = HelloVersion(channel);
    constexpr int32_t cap = IpcLimits::kFirstMessageMaxBytes;
    switch (channel) {
      case IpcChannel::Helper:
        co_await WriteFirstAsync(stream, &pb::HelperToService::mutable_hello, version, cap, token);
        co_return;
      case IpcChannel::Indicator:
        co_await WriteFirstAsync(stream, &pb::IndicatorToService::mutable_hello, version, cap,
                                 token);
        co_return;
      case IpcChannel::Control:
        co_await WriteFirstAsync(stream, &pb::ControlRequest::mutable_hello, version, cap, token);
        co_return;
      case IpcChannel::Companion:
        co_await WriteFirstAsync(stream, &pb::CompanionToService::mutable_hello, version, cap,
                                 token);
        co_return;
    }
  }

  // (pick(response), true) for an answer, (none, false) when the server closed
  // the connection before answering.
  template <class T, class Pick>
  static std::pair<std::optional<pb::Welcome>, bool> Answer(const std::optional<T>& response,
                                                            Pick pick) {
    if (!response) return {std::nullopt, false};
    return {pick(*response), true};
  }

  template <class Stream>
  static boost::asio::awaitable<pb::Welcome> ReadWelcomeAsync(Stream& stream, IpcChannel channel,
                                                              base::CancellationToken token) {
    switch (channel) {
      case IpcChannel::Helper:
        co_return co_await ReadWelcomeOf<pb::ServiceToHelper>(stream, channel, token);
      case IpcChannel::Indicator:
        co_return co_await ReadWelcomeOf<pb::ServiceToIndicator>(stream, channel, token);
      case IpcChannel::Control:
        co_return co_await ReadWelcomeOf<pb::ControlResponse>(stream, channel, token);
      case IpcChannel::Companion:
        co_return co_await ReadWelcomeOf<pb::ServiceToCompanion>(stream, channel, token);
    }
    throw host::interop::ArgumentOutOfRangeException("channel");
  }

  // A connection's second check of its caller: the verdict, or TokenUnreadable with the access
  // failure when the peer can't be read.
  static std::pair<CallerCheck, std::exception_ptr> JudgeCaller(
      const std::function<CallerCheck()>& check_caller) {
    try {
      return {check_caller(), nullptr};
    } catch (const host::interop::AccessDeniedException&) {
      return {CallerCheck::TokenUnreadable, std::current_exception()};
    }
  }

  // The accept step of the agent's, the indicator's and the companion's
  // channels: the Hello within `time_limit`, the caller checked again, the
  // version tested, then the Welcome. Nothing is written for any outcome but
  // Accepted. Peer faults become outcomes; the caller's own cancellation and
  // other failures are raised.
  template <class Input, class Output>
  static boost::asio::awaitable<ChannelAccept> AcceptAsync(
      IpcChannel channel, Input& input, Output& output, std::function<CallerCheck()> check_caller,
      std::chrono::steady_clock::duration time_limit, base::CancellationToken token) {
    if (!check_caller) throw host::interop::ArgumentException("checkCaller");
    (void)ChannelName(channel);
    std::exception_ptr failure;
    try {
      pb::Hello hello;
      {
        base::CancellationSource limit = base::CancellationSource::CreateLinked(token, time_limit);
        hello = co_await ReadHelloAsync(input, channel, limit.Token());
      }
      auto [check, check_error] = JudgeCaller(check_caller);
      if (check != CallerCheck::Allowed) {
        co_return ChannelAccept{ChannelAcceptOutcome::CallerRejected, check, check_error};
      }
      if (!AcceptsVersion(channel, hello.protocol_version())) {
        co_return ChannelAccept{ChannelAcceptOutcome::VersionMismatch, CallerCheck::Allowed,
                                nullptr};
      }
      co_await WriteWelcomeAsync(output, channel, token);
      co_return ChannelAccept{};
    } catch (...) {
      failure = std::current_exception();
    }
    if (!PeerFailures::Is(failure, token)) std::rethrow_exception(failure);
    co_return ChannelAccept{AcceptFailure(failure), CallerCheck::Allowed, failure};
  }

 private:
  template <class Envelope, class Stream>
  static boost::asio::awaitable<pb::Hello> ReadHelloOf(Stream& stream,
                                                       base::CancellationToken token) {
    std::optional<Envelope> first =
        co_await FrameStream::ReadAsync<Envelope>(stream, IpcLimits::kFirstMessageMaxBytes, token);
    if (!first || !first->has_hello()) throw IpcProtocolException("The first message isn't Hello.");
    co_return first->hello();
  }

  // Writes the envelope with only its first message, the Hello or the Welcome `first` gives.
  template <class Envelope, class First, class Stream>
  static boost::asio::awaitable<void> WriteFirstAsync(Stream& stream, First* (Envelope::*first)(),
                                                      uint32_t version, int32_t cap,
                                                      base::CancellationToken token) {
    Envelope m;
    (m.*first)()->set_protocol_version(version);
    co_await FrameStream::WriteAsync(stream, m, cap, token);
  }

  template <class Envelope, class Stream>
  static boost::asio::awaitable<pb::Welcome> ReadWelcomeOf(Stream& stream, IpcChannel channel,
                                                           base::CancellationToken token) {
    std::optional<Envelope> response = co_await FrameStream::ReadAsync<Envelope>(
        stream, IpcLimits::ServerToClientMaxBytes(channel), token);
    auto [welcome, answered] =
        Answer(response, [](const Envelope& e) -> std::optional<pb::Welcome> {
          if (!e.has_welcome()) return std::nullopt;
          return e.welcome();
        });
    if (!answered) {
      try {
        throw HelloUnansweredException();
      } catch (...) {
        std::throw_with_nested(IpcProtocolException(HelloUnansweredException::kText));
      }
    }
    if (!welcome) throw IpcProtocolException("The server didn't answer with Welcome.");
    co_return *welcome;
  }
};

}  // namespace trd::daemon::ipc
