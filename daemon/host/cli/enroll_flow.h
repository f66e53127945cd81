// The "enroll" verb: the registration token of an install command, piped to standard input,
// handed to the running daemon; optionally with an access key made and shown here
// ("--access-key") or read from the line after the token ("--access-key-input"). The
// "--report-outcome" forms ask nothing on the terminal and print the outcome's name alone on
// standard output, for the app that installs the system.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "base/cancellation.h"
#include "daemon/host/cli/access_key_flow.h"
#include "daemon/host/cli/enroll_report.h"
#include "daemon/host/cli/standard_input.h"
#include "daemon/host/cli/verb_result.h"

namespace trd::daemon::host::cli {

struct EnrollFlow {
  // Reading standard input and the request together.
  static constexpr std::chrono::seconds kLimit{120};
  static constexpr std::string_view kNoTerminalText =
      "There is no terminal to show the access key on, so this computer wasn't enrolled. Run the "
      "install command in a terminal at the computer, or install without the access key and run "
      "access-key set there.";

  // (token, key or none, remove the kept key, cancellation).
  using Send = std::function<VerbResult(std::string_view, KeySpan, bool, base::CancellationToken)>;
  using SendWithKey = std::function<VerbResult(std::string_view, std::span<const uint8_t>,
                                               base::CancellationToken)>;
  using SendReporting =
      std::function<VerbResult(EnrollAnswer&, std::string_view, KeySpan, base::CancellationToken)>;
  using SendToken = std::function<VerbResult(std::string_view, base::CancellationToken)>;

  // "enroll" and "enroll --access-key". Returns the exit code.
  static int Run(bool with_access_key, bool input_redirected, const OpenInput& open_input,
                 const OpenTerminal& open_terminal, const Send& request,
                 const AccessKeyCalls& calls, TextWriter& output, TextWriter& error,
                 std::chrono::steady_clock::duration limit = kLimit);
  // Whether the person at the terminal asked to remove the key the Mac has.
  static bool ConfirmRemoval(const OpenTerminal& open_terminal, const AccessKeyCalls& calls);
  // "enroll --access-key-input".
  static int RunWithKeyInput(bool input_redirected, const OpenInput& open_input,
                             const SendWithKey& request, TextWriter& output, TextWriter& error,
                             std::chrono::steady_clock::duration limit = kLimit);
  // "enroll [--access-key-input] --report-outcome".
  static int RunReportingOutcome(bool with_key_input, bool input_redirected,
                                 const OpenInput& open_input, const SendReporting& request,
                                 TextWriter& output, TextWriter& error,
                                 std::chrono::steady_clock::duration limit = kLimit);
  // Reads the token from the open input and sends it; writes the result.
  static int Run(InputStream& input, bool input_redirected, TextWriter& output, TextWriter& error,
                 const SendToken& request, base::CancellationToken cancel);
};

}  // namespace trd::daemon::host::cli
