#include "daemon/host/cli/daemon_commands.h"

#include "daemon/host/cli/access_key_prompt.h"
#include "daemon/host/cli/enroll_flow.h"
#include "daemon/host/cli/enroll_report.h"
#include "daemon/host/cli/status_report.h"
#include "daemon/host/interop/failure.h"

namespace trd::daemon::host::cli {

namespace asio = boost::asio;
using ipc::SocketControlClient;
using ipc::SocketControlRequests;

CliRuntime::CliRuntime() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}

CliRuntime::~CliRuntime() {
  work_.reset();
  io_.stop();
  thread_.join();
}

CommandEnvironment CommandEnvironment::System() {
  CommandEnvironment environment;
  environment.NewClient = [] { return SocketControlClient(); };
  environment.Terminal = []() -> std::unique_ptr<ipc::ISecretTerminal> {
    return ipc::ControllingTerminal::Open();
  };
  environment.Input = &StandardInput::Open;
  environment.InputRedirected = &StandardInput::IsRedirected;
  environment.Time = std::make_shared<SystemWaitTime>();
  return environment;
}

DaemonCommands::DaemonCommands(CliRuntime& runtime, CommandEnvironment environment)
    : runtime_(runtime), environment_(std::move(environment)) {
  if (!environment_.NewClient || !environment_.Terminal || !environment_.Input ||
      !environment_.InputRedirected || !environment_.Time) {
    throw interop::ArgumentException("environment");
  }
}

VerbResult DaemonCommands::Run(const RequestFunction& request, std::string_view label,
                               Duration waiting_period, base::CancellationToken cancel) {
  return ControlWait::InTime([&] { return RunCancellable(request, label, waiting_period, cancel); },
                             cancel);
}

VerbResult DaemonCommands::RunCancellable(const RequestFunction& request, std::string_view label,
                                          Duration waiting_period, base::CancellationToken cancel) {
  if (!request) throw interop::ArgumentException("request");
  const std::string operation(label);
  auto try_once = [&](base::CancellationToken token) -> std::optional<VerbResult> {
    SocketControlClient client = environment_.NewClient();
    std::optional<SocketControlRequests::Outcome<VerbResult>> outcome = runtime_.Run(
        SocketControlRequests::TryOnceAsync<VerbResult>(client, request, operation, token));
    if (!outcome) return std::nullopt;
    if (auto* failure = std::get_if<ipc::ControlFailure>(&*outcome)) {
      return VerbResult{failure->Code, failure->Text};
    }
    return std::get<VerbResult>(std::move(*outcome));
  };
  return ControlWait::RunCancellable(try_once, waiting_period, *environment_.Time,
                                     std::move(cancel));
}

VerbResult DaemonCommands::QueryStatus(base::CancellationToken cancel) {
  return RunCancellable(
      [](SocketControlClient& client, Duration timeout,
         base::CancellationToken token) -> asio::awaitable<VerbResult> {
        co_return StatusReport::Describe(co_await client.RequestStatusAsync(timeout, token),
                                         AllStatusReportLines);
      },
      "status", Duration::zero(), std::move(cancel));
}

int DaemonCommands::Status(TextWriter& output, TextWriter& error, base::CancellationToken cancel) {
  VerbResult result = ControlWait::InTime([&] { return QueryStatus(cancel); }, cancel);
  if (result.Code == CliExit::kDone) {
    output.Write(result.Text);  // the report ends with its own line feed
  } else {
    WriteLine(error, result.Text);
  }
  return result.Code;
}

cli::AccessKeyCalls DaemonCommands::AccessKeyCalls(Duration waiting_period) {
  cli::AccessKeyCalls calls;
  calls.Hold = [this, waiting_period](base::CancellationToken cancel) {
    auto kept = std::make_shared<std::optional<ipc::AccessKeyScreenHold>>();
    VerbResult result = Run(
        [kept](SocketControlClient& client, Duration timeout,
               base::CancellationToken token) -> asio::awaitable<VerbResult> {
          *kept = co_await client.HoldForAccessKeyAsync(timeout, token);
          co_return VerbResult{CliExit::kDone, ""};
        },
        "access key", waiting_period, std::move(cancel));
    if (result.Code != CliExit::kDone) {
      return AccessKeyHoldAnswer{std::nullopt, std::move(result.Text)};
    }
    return AccessKeyHoldAnswer{std::move(*kept), std::nullopt};
  };
  calls.Status = [this, waiting_period](base::CancellationToken cancel) {
    auto kept = std::make_shared<std::optional<pb::StatusResponse>>();
    Run(
        [kept](SocketControlClient& client, Duration timeout,
               base::CancellationToken token) -> asio::awaitable<VerbResult> {
          *kept = co_await client.RequestStatusAsync(timeout, token);
          co_return VerbResult{CliExit::kDone, ""};
        },
        "status", waiting_period, std::move(cancel));
    return std::move(*kept);
  };
  calls.Release = [this](const ipc::AccessKeyScreenHold& hold) {
    if (hold.Release) runtime_.Run(hold.Release->DisposeAsync());
  };
  return calls;
}

int DaemonCommands::AccessKey(bool remove, TextWriter& output, TextWriter& error) {
  return AccessKeyFlow::Run(
      remove, environment_.Terminal,
      [this](KeySpan key, base::CancellationToken cancel) {
        return Run(
            [key](SocketControlClient& client, Duration timeout,
                  base::CancellationToken token) -> asio::awaitable<VerbResult> {
              co_return AccessKeyPrompt::Describe(
                  co_await client.RequestAccessKeyAsync(key, timeout, token));
            },
            "access key", Duration::zero(), std::move(cancel));
      },
      AccessKeyCalls(Duration::zero()), output, error);
}

int DaemonCommands::AccessKeyWithInput(bool if_none, TextWriter& output, TextWriter& error) {
  return AccessKeyFlow::RunWithKeyInput(
      environment_.InputRedirected(), environment_.Input,
      [this, if_none](std::span<const uint8_t> key, base::CancellationToken cancel) {
        return Run(
            [key, if_none](SocketControlClient& client, Duration timeout,
                           base::CancellationToken token) -> asio::awaitable<VerbResult> {
              // One co_await per statement: g++ 12 mishandles one in each arm of ?:.
              std::optional<pb::AccessKeyResponse> response;
              if (if_none) {
                response = co_await client.RequestAccessKeyIfNoneAsync(key, timeout, token);
              } else {
                response = co_await client.RequestAccessKeyAsync(key, timeout, token);
              }
              co_return AccessKeyPrompt::Describe(response);
            },
            "access key", Duration::zero(), std::move(cancel));
      },
      output, error);
}

int DaemonCommands::AccessKeyRemoveConfirmed(TextWriter& output, TextWriter& error) {
  return AccessKeyFlow::RunConfirmedRemoval(
      [this](base::CancellationToken cancel) {
        return Run(
            [](SocketControlClient& client, Duration timeout,
               base::CancellationToken token) -> asio::awaitable<VerbResult> {
              co_return AccessKeyPrompt::Describe(
                  co_await client.RequestAccessKeyRemovalEndingProtectionAsync(timeout, token));
            },
            "access key", Duration::zero(), std::move(cancel));
      },
      output, error);
}

int DaemonCommands::Enroll(bool with_access_key, TextWriter& output, TextWriter& error) {
  return EnrollFlow::Run(
      with_access_key, environment_.InputRedirected(), environment_.Input, environment_.Terminal,
      [this](std::string_view token, KeySpan key, bool remove, base::CancellationToken cancel) {
        return Run(
            [token, key, remove](SocketControlClient& client, Duration timeout,
                                 base::CancellationToken t) -> asio::awaitable<VerbResult> {
              co_return AccessKeyPrompt::DescribeEnrollment(
                  co_await client.RequestEnrollAsync(token, key, remove, timeout, t),
                  key.has_value(), remove);
            },
            "enrollment", kEnrollWaitingPeriod, std::move(cancel));
      },
      AccessKeyCalls(kEnrollWaitingPeriod), output, error);
}

int DaemonCommands::EnrollWithKeyInput(TextWriter& output, TextWriter& error) {
  return EnrollFlow::RunWithKeyInput(
      environment_.InputRedirected(), environment_.Input,
      [this](std::string_view token, std::span<const uint8_t> key, base::CancellationToken cancel) {
        return Run(
            [token, key](SocketControlClient& client, Duration timeout,
                         base::CancellationToken t) -> asio::awaitable<VerbResult> {
              co_return AccessKeyPrompt::DescribeEnrollment(
                  co_await client.RequestEnrollAsync(token, key, false, timeout, t), true, false);
            },
            "enrollment", kEnrollWaitingPeriod, std::move(cancel));
      },
      output, error);
}

int DaemonCommands::EnrollReportingOutcome(bool with_key_input, TextWriter& output,
                                           TextWriter& error) {
  return EnrollFlow::RunReportingOutcome(
      with_key_input, environment_.InputRedirected(), environment_.Input,
      [this](EnrollAnswer& answer, std::string_view token, KeySpan key,
             base::CancellationToken cancel) {
        return Run(
            [&answer, token, key](SocketControlClient& client, Duration timeout,
                                  base::CancellationToken t) -> asio::awaitable<VerbResult> {
              co_return EnrollAnswer::Describe(
                  answer, co_await client.RequestEnrollAsync(token, key, false, timeout, t));
            },
            "enrollment", kEnrollWaitingPeriod, std::move(cancel));
      },
      output, error);
}

}  // namespace trd::daemon::host::cli
