// Every dialogue about the access key on the controlling terminal (introducing it, showing a
// new key once, having it typed back, clearing the screen, confirming a removal), and the
// daemon's access-key and enrollment answers as the text and code the command line prints.
//
// A key shown on the screen may be lost: the daemon ends the hold that keeps new sessions out
// after its limit, and the `lost` token fires on the thread that watches the held connection,
// possibly while the flow waits for the person's typing. The callback clears the screen and
// says so; the flow looks at the result only after the callback was removed (and, when it was
// running, has returned), so the screen is cleared exactly once and a key typed after the loss
// is never accepted.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "Ipc/local_ipc.pb.h"
#include "base/cancellation.h"
#include "base/secret_bytes.h"
#include "daemon/host/cli/verb_result.h"
#include "daemon/ipc/controlling_terminal.h"

namespace trd::daemon::host::cli {

namespace pb = ::tovanremotedesktop::ipc::v1;

struct AccessKeyPrompt {
  using Terminal = ipc::ISecretTerminal;
  using NewKey = std::function<base::SecretBytes()>;

  static constexpr int kConfirmTries = 3;
  static constexpr std::string_view kTooLongText =
      "The access key was on the screen too long, so new sessions are accepted again: it is "
      "cleared, and nothing was set. Run the command again.";
  static constexpr std::string_view kCantClearText =
      "It can't be cleared from this window: clear or close it.";
  static constexpr std::string_view kNothingEnteredText = "No access key was entered.";

  // True when a line (possibly empty) was read after the prompt.
  static bool Introduce(Terminal& terminal);
  // Shows a new key once, has it typed back and clears the screen; the key (16 bytes, the
  // caller's to keep and zero) when it was confirmed and not lost meanwhile.
  static std::optional<base::SecretBytes> Show(Terminal& terminal, uint32_t connected,
                                               base::CancellationToken lost);
  static std::optional<base::SecretBytes> Show(Terminal& terminal, uint32_t connected,
                                               base::CancellationToken lost, const NewKey& new_key);
  // The key's hold was lost while the key was on the screen.
  static void Expire(Terminal& terminal);
  static void Clear(Terminal& terminal, bool confirmed);
  // Up to three tries; true when the typed key equals `key` (compared in fixed time).
  static bool Confirm(Terminal& terminal, std::span<const uint8_t> key,
                      base::CancellationToken lost);
  static bool ConfirmRemoval(Terminal& terminal, bool session_connected);
  static bool ConfirmRemovalAtEnrollment(Terminal& terminal, std::string_view key_id);
  // "yes" in any letter case, white space around it allowed.
  static bool IsYes(std::optional<std::string_view> text);

  static VerbResult Describe(const std::optional<pb::AccessKeyResponse>& response);
  // The enroll verbs' final text and code: the outcome's, with what became of a key the run
  // sent or the Mac kept.
  static VerbResult DescribeEnrollment(const std::optional<pb::EnrollResponse>& response,
                                       bool key_given, bool removal_asked);
};

}  // namespace trd::daemon::host::cli
