// The "access-key" verb: set a new key shown once on the controlling terminal (new sessions are
// held off while it is on the screen), set one piped in by an app, or remove the key, asked on
// the terminal or confirmed already. The command line never keeps a key: every buffer that held
// one is zeroed once the flow is done with it, on every path.
//
// The command line's flows run on the main thread and block while they wait for the person or
// the daemon; the daemon calls they are given run on the command line's event loop.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "Ipc/local_ipc.pb.h"
#include "base/cancellation.h"
#include "base/secret_bytes.h"
#include "daemon/host/cli/standard_input.h"
#include "daemon/host/cli/verb_result.h"
#include "daemon/host/logging/logger.h"
#include "daemon/ipc/controlling_terminal.h"
#include "daemon/ipc/socket_control_client.h"

namespace trd::daemon::host::cli {

namespace pb = ::tovanremotedesktop::ipc::v1;

using TextWriter = logging::TextWriter;
using OpenTerminal = std::function<std::unique_ptr<ipc::ISecretTerminal>()>;
using OpenInput = std::function<std::unique_ptr<InputStream>()>;
using NewTimeout = std::function<std::unique_ptr<base::CancellationSource>()>;
using KeySpan = std::optional<std::span<const uint8_t>>;

// The answer to asking for an access-key hold: the hold, or why it couldn't be asked for.
struct AccessKeyHoldAnswer {
  std::optional<ipc::AccessKeyScreenHold> Hold;
  std::optional<std::string> Refused;
  friend bool operator==(const AccessKeyHoldAnswer&, const AccessKeyHoldAnswer&) = default;
};
std::string LogText(const AccessKeyHoldAnswer& answer);

// The daemon calls of the flows, bound by the dispatcher.
struct AccessKeyCalls {
  std::function<AccessKeyHoldAnswer(base::CancellationToken)> Hold;
  // The status, or none when none came.
  std::function<std::optional<pb::StatusResponse>(base::CancellationToken)> Status;
  // Closes a held connection (the daemon accepts new sessions again) and returns once it is.
  std::function<void(const ipc::AccessKeyScreenHold&)> Release;
};

// Writes a verb's text as one line: to `output` for code 0, else to `error`.
void WriteResult(const VerbResult& result, TextWriter& output, TextWriter& error);
void WriteLine(TextWriter& writer, std::string_view text);

struct AccessKeyFlow {
  static constexpr std::chrono::seconds kLimit{30};
  static constexpr std::string_view kNotConfirmedText =
      "The access key wasn't confirmed: nothing was changed.";
  static constexpr std::string_view kNotShownText =
      "The access key wasn't shown: nothing was changed.";
  static constexpr std::string_view kSetNoTerminalText =
      "There is no terminal to show the access key on: run the command in one at the computer. "
      "Nothing was changed.";

  using KeyRequest = std::function<VerbResult(KeySpan, base::CancellationToken)>;
  using InputRequest = std::function<VerbResult(std::span<const uint8_t>, base::CancellationToken)>;
  using RemovalRequest = std::function<VerbResult(base::CancellationToken)>;

  // "access-key set" (`remove` false) and "access-key remove". Returns the exit code.
  static int Run(bool remove, const OpenTerminal& open_terminal, const KeyRequest& request,
                 const AccessKeyCalls& calls, TextWriter& output, TextWriter& error);
  static int Run(bool remove, const OpenTerminal& open_terminal, const KeyRequest& request,
                 const AccessKeyCalls& calls, TextWriter& output, TextWriter& error,
                 const NewTimeout& new_timeout);
  // "access-key set --access-key-input [--if-none]".
  static int RunWithKeyInput(bool input_redirected, const OpenInput& open_input,
                             const InputRequest& request, TextWriter& output, TextWriter& error);
  static int RunWithKeyInput(bool input_redirected, const OpenInput& open_input,
                             const InputRequest& request, TextWriter& output, TextWriter& error,
                             const NewTimeout& new_timeout);
  // "access-key remove --confirmed".
  static int RunConfirmedRemoval(const RemovalRequest& request, TextWriter& output,
                                 TextWriter& error);
  static int RunConfirmedRemoval(const RemovalRequest& request, TextWriter& output,
                                 TextWriter& error, const NewTimeout& new_timeout);

  // A new key, shown while the daemon holds new sessions off and typed back, or none after
  // writing why to `error`. The hold is released before this returns, on every path.
  static std::optional<base::SecretBytes> IssueHeld(const OpenTerminal& open_terminal,
                                                    TextWriter& error,
                                                    std::string_view no_terminal_text,
                                                    const AccessKeyCalls& calls);

  // The call with a fresh limit of its own (30 s); none when the limit ran out.
  template <class T>
  static std::optional<T> Ask(const std::function<T(base::CancellationToken)>& call,
                              std::chrono::steady_clock::duration limit = kLimit) {
    base::CancellationSource source(limit);
    try {
      return call(source.Token());
    } catch (const std::exception& e) {
      if (base::IsCancellation(e) && source.IsCancellationRequested()) return std::nullopt;
      throw;
    }
  }

  // The 30-second limit the flows make for their request.
  static std::unique_ptr<base::CancellationSource> DefaultTimeout();
};

}  // namespace trd::daemon::host::cli
