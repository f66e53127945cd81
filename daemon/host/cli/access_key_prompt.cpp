#include "daemon/host/cli/access_key_prompt.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cctype>

#include "daemon/remote/access_key.h"

namespace trd::daemon::host::cli {

namespace {

std::string_view Trim(std::string_view text) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<std::string_view> ViewOf(const std::optional<base::SecretBytes>& line) {
  if (!line) return std::nullopt;
  return line->View();
}

// Writes to the terminal from the hold's watcher, where nothing may be thrown.
void Quietly(const std::function<void()>& write) {
  try {
    write();
  } catch (...) {
  }
}

}  // namespace

bool AccessKeyPrompt::Introduce(Terminal& terminal) {
  terminal.WriteLine("");
  terminal.WriteLine(
      "This computer gets an access key, which Brackwater asks for to connect to it. It's shown "
      "only once: this computer doesn't keep it.");
  terminal.WriteLine("Stop sharing or recording the screen before you show it.");
  return terminal.ReadLine("Press Enter to show the access key: ").has_value();
}

std::optional<base::SecretBytes> AccessKeyPrompt::Show(Terminal& terminal, uint32_t connected,
                                                       base::CancellationToken lost) {
  return Show(terminal, connected, std::move(lost), [] { return remote::AccessKey::New(); });
}

std::optional<base::SecretBytes> AccessKeyPrompt::Show(Terminal& terminal, uint32_t connected,
                                                       base::CancellationToken lost,
                                                       const NewKey& new_key) {
  if (connected > 0) {
    terminal.WriteLine(
        "A remote session is connected: whoever is viewing it sees this screen, and will see the "
        "access key. New sessions wait until it is off the screen.");
    if (!terminal.ReadLine("Press Enter to show it anyway: ")) return std::nullopt;
  }
  if (lost.IsCancellationRequested()) {
    terminal.WriteLine(kTooLongText);
    return std::nullopt;
  }
  base::SecretBytes key = new_key();
  std::atomic<bool> expired{false};
  bool accepted = false;
  std::exception_ptr failure;
  // From here on the key counts as shown.
  try {
    terminal.WriteLine("");
    {
      std::string line = "    " + remote::AccessKey::Format(key.Span());
      try {
        terminal.WriteLine(line);
      } catch (...) {
        base::SecureZero(line);
        throw;
      }
      base::SecureZero(line);
    }
    terminal.WriteLine("");
    terminal.WriteLine("Save it now, in a password manager for example.");
    terminal.WriteLine("");
    base::CancellationRegistration on_lost = lost.Register([&terminal, &expired] {
      expired.store(true);
      Quietly([&terminal] { Expire(terminal); });
    });
    bool confirmed = false;
    try {
      confirmed = Confirm(terminal, key.Span(), lost);
    } catch (...) {
      on_lost.Dispose();
      throw;
    }
    on_lost.Dispose();  // waits for a callback that is running now
    accepted = confirmed && !lost.IsCancellationRequested();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!accepted) key.Clear();
  if (!expired.load()) {
    if (failure) {
      Quietly([&] { Clear(terminal, false); });
    } else {
      Clear(terminal, accepted);
    }
  }
  if (failure) std::rethrow_exception(failure);
  if (!accepted) return std::nullopt;
  return key;
}

void AccessKeyPrompt::Expire(Terminal& terminal) {
  const bool cleared = terminal.ClearScreen();
  terminal.WriteLine(kTooLongText);
  if (!cleared) terminal.WriteLine(kCantClearText);
}

void AccessKeyPrompt::Clear(Terminal& terminal, bool confirmed) {
  const bool cleared = terminal.ClearScreen();
  if (confirmed) {
    terminal.WriteLine(cleared ? "The access key is confirmed and cleared from the screen. If "
                                 "scrolling up still shows it, close this window."
                               : "The access key is confirmed. It can't be cleared from this "
                                 "window: clear or close it.");
  } else if (!cleared) {
    terminal.WriteLine(kCantClearText);
  }
}

bool AccessKeyPrompt::Confirm(Terminal& terminal, std::span<const uint8_t> key,
                              base::CancellationToken lost) {
  for (int attempt = 0; attempt < kConfirmTries; ++attempt) {
    if (lost.IsCancellationRequested()) return false;
    std::optional<base::SecretBytes> typed = terminal.ReadSecret(
        "Type the access key again to confirm you saved it (it isn't shown as you type): ");
    if (lost.IsCancellationRequested()) return false;
    const std::string_view text = typed ? Trim(typed->View()) : std::string_view();
    if (text.empty()) {
      terminal.WriteLine(kNothingEnteredText);
      return false;
    }
    std::optional<base::SecretBytes> parsed = remote::AccessKey::Parse(text);
    if (!parsed) {
      terminal.WriteLine("That isn't an access key: check it and type it again.");
      continue;
    }
    const bool same =
        parsed->size() == key.size() && CRYPTO_memcmp(parsed->data(), key.data(), key.size()) == 0;
    parsed->Clear();
    if (same) return true;
    terminal.WriteLine("That isn't the access key above: check it and type it again.");
  }
  return false;
}

bool AccessKeyPrompt::ConfirmRemoval(Terminal& terminal, bool session_connected) {
  terminal.WriteLine(
      session_connected
          ? "A remote session is connected. Removing the key ends it, and if Brackwater expects "
            "an access key for this computer, it won't connect again until someone at it sets a "
            "new one."
          : "If Brackwater expects an access key for this computer, it won't connect until a new "
            "one is set here (access-key set).");
  return IsYes(ViewOf(terminal.ReadLine(
      "Remove this computer's access key? Sessions will no longer have to prove it. Type yes to "
      "remove it: ")));
}

bool AccessKeyPrompt::ConfirmRemovalAtEnrollment(Terminal& terminal, std::string_view key_id) {
  terminal.WriteLine("");
  terminal.WriteLine("This computer has an access key (ID " + std::string(key_id) +
                     "), and this install command doesn't use one.");
  terminal.WriteLine(
      "Kept, every remote session still has to prove it. Removed, sessions prove none, and the "
      "computer can be reached without a key.");
  return IsYes(
      ViewOf(terminal.ReadLine("Type yes to remove the access key, or press Enter to keep it: ")));
}

bool AccessKeyPrompt::IsYes(std::optional<std::string_view> text) {
  if (!text) return false;
  std::string_view word = Trim(*text);
  if (word.size() != 3) return false;
  return std::tolower(static_cast<unsigned char>(word[0])) == 'y' &&
         std::tolower(static_cast<unsigned char>(word[1])) == 'e' &&
         std::tolower(static_cast<unsigned char>(word[2])) == 's';
}

VerbResult AccessKeyPrompt::Describe(const std::optional<pb::AccessKeyResponse>& response) {
  if (!response) {
    return {CliExit::kFailed,
            "Tovan Remote Desktop didn't answer the access key request. Run status to see whether "
            "the key changed."};
  }
  switch (response->outcome()) {
    case pb::ACCESS_KEY_OUTCOME_SET:
      return {CliExit::kDone, "The access key is set (ID " + response->key_id() +
                                  "): every remote session to this computer must prove it."};
    case pb::ACCESS_KEY_OUTCOME_REMOVED:
      return {CliExit::kDone,
              "The access key is removed: remote sessions to this computer no longer prove one."};
    case pb::ACCESS_KEY_OUTCOME_NOT_ENROLLED:
      return {CliExit::kFailed,
              "This computer isn't enrolled: generate an install command in Tovan Network and run "
              "it first."};
    case pb::ACCESS_KEY_OUTCOME_FAILED:
      return {CliExit::kFailed,
              "The access key wasn't changed: it couldn't be saved. Restart the computer, then try "
              "again."};
    case pb::ACCESS_KEY_OUTCOME_NOT_AVAILABLE:
      return {CliExit::kFailed,
              "The running Tovan Remote Desktop keeps no access key: it is older than this "
              "command. Restart the computer, then try again."};
    case pb::ACCESS_KEY_OUTCOME_ALREADY_SET:
      return {CliExit::kRefused,
              "The access key wasn't set: this computer is protected already, by a key it has or "
              "one removed at the computer, and that stays. To set a new one, set a new password "
              "in Tovan Endpoint."};
    default:
      return {CliExit::kFailed,
              "Tovan Remote Desktop gave an answer this version doesn't know. Run status to see "
              "whether the key changed."};
  }
}

}  // namespace trd::daemon::host::cli
