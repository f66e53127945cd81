#include "daemon/host/cli/access_key_flow.h"

#include "daemon/host/cli/access_key_prompt.h"
#include "daemon/host/cli/control_wait.h"
#include "daemon/host/cli/enroll_input.h"
#include "daemon/host/interop/failure.h"

namespace trd::daemon::host::cli {

namespace {

template <class F>
void Require(const F& f, const char* name) {
  if (!f) throw interop::ArgumentException(name);
}

void RequireCalls(const AccessKeyCalls& calls) {
  if (!calls.Hold || !calls.Status || !calls.Release) throw interop::ArgumentException("calls");
}

}  // namespace

std::string LogText(const AccessKeyHoldAnswer& answer) {
  return "AccessKeyHoldAnswer { Hold = " +
         (answer.Hold ? ipc::LogText(*answer.Hold) : std::string("(null)")) +
         ", Refused = " + answer.Refused.value_or("(null)") + " }";
}

void WriteLine(TextWriter& writer, std::string_view text) {
  std::string line(text);
  line += '\n';
  writer.Write(line);
}

void WriteResult(const VerbResult& result, TextWriter& output, TextWriter& error) {
  WriteLine(result.Code == CliExit::kDone ? output : error, result.Text);
}

std::unique_ptr<base::CancellationSource> AccessKeyFlow::DefaultTimeout() {
  return std::make_unique<base::CancellationSource>(kLimit);
}

std::optional<base::SecretBytes> AccessKeyFlow::IssueHeld(const OpenTerminal& open_terminal,
                                                          TextWriter& error,
                                                          std::string_view no_terminal_text,
                                                          const AccessKeyCalls& calls) {
  Require(open_terminal, "openTerminal");
  RequireCalls(calls);
  std::unique_ptr<ipc::ISecretTerminal> terminal = open_terminal();
  if (!terminal) {
    WriteLine(error, no_terminal_text);
    return std::nullopt;
  }
  if (!AccessKeyPrompt::Introduce(*terminal)) {
    WriteLine(error, kNotConfirmedText);
    return std::nullopt;
  }
  AccessKeyHoldAnswer answer =
      Ask<AccessKeyHoldAnswer>(calls.Hold)
          .value_or(AccessKeyHoldAnswer{std::nullopt, std::string(ControlWait::kTimedOutText)});
  if (answer.Refused) {
    WriteLine(error, *answer.Refused);
    WriteLine(error, kNotShownText);
    return std::nullopt;
  }
  std::optional<base::SecretBytes> key;
  std::exception_ptr failure;
  try {
    key = answer.Hold ? AccessKeyPrompt::Show(*terminal, answer.Hold->Connected, answer.Hold->Lost)
                      : AccessKeyPrompt::Show(*terminal, 0, base::CancellationToken::None());
    if (!key) WriteLine(error, kNotConfirmedText);
  } catch (...) {
    failure = std::current_exception();
  }
  // New sessions are accepted again only once the key is off the screen.
  if (answer.Hold) calls.Release(*answer.Hold);
  terminal.reset();
  if (failure) std::rethrow_exception(failure);
  return key;
}

int AccessKeyFlow::Run(bool remove, const OpenTerminal& open_terminal, const KeyRequest& request,
                       const AccessKeyCalls& calls, TextWriter& output, TextWriter& error) {
  return Run(remove, open_terminal, request, calls, output, error, &DefaultTimeout);
}

int AccessKeyFlow::Run(bool remove, const OpenTerminal& open_terminal, const KeyRequest& request,
                       const AccessKeyCalls& calls, TextWriter& output, TextWriter& error,
                       const NewTimeout& new_timeout) {
  Require(open_terminal, "openTerminal");
  Require(request, "request");
  RequireCalls(calls);
  Require(new_timeout, "newTimeout");
  if (!remove) {
    std::optional<base::SecretBytes> key =
        IssueHeld(open_terminal, error, kSetNoTerminalText, calls);
    if (!key) return CliExit::kFailed;
    std::unique_ptr<base::CancellationSource> limit = new_timeout();
    VerbResult result = request(std::span<const uint8_t>(key->Span()), limit->Token());
    key->Clear();
    WriteResult(result, output, error);
    return result.Code;
  }
  std::optional<pb::StatusResponse> status =
      Ask<std::optional<pb::StatusResponse>>(calls.Status).value_or(std::nullopt);
  {
    std::unique_ptr<ipc::ISecretTerminal> terminal = open_terminal();
    if (!terminal) {
      WriteLine(error,
                "There is no terminal to confirm the removal on: run the command in one at the "
                "computer. The access key stays.");
      return CliExit::kFailed;
    }
    if (!AccessKeyPrompt::ConfirmRemoval(*terminal,
                                         status && status->active_session_count() != 0)) {
      terminal.reset();
      WriteLine(error, "The removal wasn't confirmed: the access key stays.");
      return CliExit::kFailed;
    }
  }
  std::unique_ptr<base::CancellationSource> limit = new_timeout();
  VerbResult result = request(std::nullopt, limit->Token());
  WriteResult(result, output, error);
  return result.Code;
}

int AccessKeyFlow::RunWithKeyInput(bool input_redirected, const OpenInput& open_input,
                                   const InputRequest& request, TextWriter& output,
                                   TextWriter& error) {
  return RunWithKeyInput(input_redirected, open_input, request, output, error, &DefaultTimeout);
}

int AccessKeyFlow::RunWithKeyInput(bool input_redirected, const OpenInput& open_input,
                                   const InputRequest& request, TextWriter& output,
                                   TextWriter& error, const NewTimeout& new_timeout) {
  Require(open_input, "openInput");
  Require(request, "request");
  Require(new_timeout, "newTimeout");
  std::unique_ptr<base::CancellationSource> limit = new_timeout();  // reading and the request
  std::unique_ptr<InputStream> input = open_input();
  VerbResult result;
  try {
    EnrollInputRead read = EnrollInput::ReadKeyOnly(*input, input_redirected, limit->Token());
    result = std::move(read.Result);
    if (read.Key) result = request(read.Key->Span(), limit->Token());
  } catch (...) {
    input->Close();
    throw;
  }
  input->Close();
  WriteResult(result, output, error);
  return result.Code;
}

int AccessKeyFlow::RunConfirmedRemoval(const RemovalRequest& request, TextWriter& output,
                                       TextWriter& error) {
  return RunConfirmedRemoval(request, output, error, &DefaultTimeout);
}

int AccessKeyFlow::RunConfirmedRemoval(const RemovalRequest& request, TextWriter& output,
                                       TextWriter& error, const NewTimeout& new_timeout) {
  Require(request, "request");
  Require(new_timeout, "newTimeout");
  std::unique_ptr<base::CancellationSource> limit = new_timeout();
  VerbResult result = request(limit->Token());
  WriteResult(result, output, error);
  return result.Code;
}

}  // namespace trd::daemon::host::cli
