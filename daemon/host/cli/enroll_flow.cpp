#include "daemon/host/cli/enroll_flow.h"

#include "daemon/host/cli/access_key_prompt.h"
#include "daemon/host/cli/enroll_input.h"
#include "daemon/host/interop/failure.h"

namespace trd::daemon::host::cli {

namespace {

template <class F>
void Require(const F& f, const char* name) {
  if (!f) throw interop::ArgumentException(name);
}

std::string_view TokenText(const base::SecretBytes& token) { return token.View(); }

// Runs `body` with standard input open, closing it afterwards on every path.
template <class Body>
auto WithInput(const OpenInput& open_input, Body body) {
  std::unique_ptr<InputStream> input = open_input();
  try {
    auto result = body(*input);
    input->Close();
    return result;
  } catch (...) {
    input->Close();
    throw;
  }
}

}  // namespace

int EnrollFlow::Run(InputStream& input, bool input_redirected, TextWriter& output,
                    TextWriter& error, const SendToken& request, base::CancellationToken cancel) {
  Require(request, "request");
  EnrollInputRead read = EnrollInput::ReadToken(input, input_redirected, cancel);
  VerbResult result = std::move(read.Result);
  if (read.Token) result = request(TokenText(*read.Token), cancel);
  WriteResult(result, output, error);
  return result.Code;
}

bool EnrollFlow::ConfirmRemoval(const OpenTerminal& open_terminal, const AccessKeyCalls& calls) {
  std::optional<pb::StatusResponse> status =
      AccessKeyFlow::Ask<std::optional<pb::StatusResponse>>(calls.Status).value_or(std::nullopt);
  if (!status || status->enrollment() != pb::ENROLLMENT_STATE_ENROLLED ||
      status->access_key_id().empty()) {
    return false;
  }
  std::unique_ptr<ipc::ISecretTerminal> terminal = open_terminal();
  if (!terminal) return false;
  return AccessKeyPrompt::ConfirmRemovalAtEnrollment(*terminal, status->access_key_id());
}

int EnrollFlow::Run(bool with_access_key, bool input_redirected, const OpenInput& open_input,
                    const OpenTerminal& open_terminal, const Send& request,
                    const AccessKeyCalls& calls, TextWriter& output, TextWriter& error,
                    std::chrono::steady_clock::duration limit) {
  Require(open_input, "openInput");
  Require(open_terminal, "openTerminal");
  Require(request, "request");
  if (!calls.Hold || !calls.Status || !calls.Release) throw interop::ArgumentException("calls");
  std::optional<base::SecretBytes> key;
  bool removal = false;
  if (with_access_key && input_redirected) {
    key = AccessKeyFlow::IssueHeld(open_terminal, error, kNoTerminalText, calls);
    if (!key) return CliExit::kFailed;  // standard input isn't read
  } else if (!with_access_key && input_redirected) {
    removal = ConfirmRemoval(open_terminal, calls);
  }
  base::CancellationSource source(limit);
  const KeySpan key_span = key ? KeySpan(key->Span()) : std::nullopt;
  return WithInput(open_input, [&](InputStream& input) {
    return Run(
        input, input_redirected, output, error,
        [&](std::string_view token, base::CancellationToken cancel) {
          return request(token, key_span, removal, cancel);
        },
        source.Token());
  });
}

int EnrollFlow::RunWithKeyInput(bool input_redirected, const OpenInput& open_input,
                                const SendWithKey& request, TextWriter& output, TextWriter& error,
                                std::chrono::steady_clock::duration limit) {
  Require(open_input, "openInput");
  Require(request, "request");
  base::CancellationSource source(limit);
  VerbResult result = WithInput(open_input, [&](InputStream& input) {
    EnrollInputRead read = EnrollInput::ReadTokenWithKey(input, input_redirected, source.Token());
    if (read.Token && read.Key) {
      return request(TokenText(*read.Token), read.Key->Span(), source.Token());
    }
    return std::move(read.Result);
  });
  WriteResult(result, output, error);
  return result.Code;
}

int EnrollFlow::RunReportingOutcome(bool with_key_input, bool input_redirected,
                                    const OpenInput& open_input, const SendReporting& request,
                                    TextWriter& output, TextWriter& error,
                                    std::chrono::steady_clock::duration limit) {
  Require(open_input, "openInput");
  Require(request, "request");
  base::CancellationSource source(limit);
  EnrollAnswer answer{std::nullopt, with_key_input};
  VerbResult result = WithInput(open_input, [&](InputStream& input) {
    EnrollInputRead read =
        with_key_input ? EnrollInput::ReadTokenWithKey(input, input_redirected, source.Token())
                       : EnrollInput::ReadToken(input, input_redirected, source.Token());
    if (read.Token && (read.Key || !with_key_input)) {
      return request(answer, TokenText(*read.Token),
                     read.Key ? KeySpan(read.Key->Span()) : std::nullopt, source.Token());
    }
    return std::move(read.Result);
  });
  WriteLine(output, answer.OutcomeName.value_or(EnrollOutcomeNames::OfExitCode(result.Code)));
  WriteLine(error, result.Text);
  return result.Code;
}

}  // namespace trd::daemon::host::cli
