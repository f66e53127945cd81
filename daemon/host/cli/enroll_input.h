// The registration token, and an access key that another app made, come only from standard
// input, never from the arguments: an install script or an installing app pipes them in. Each
// reader reads standard input once into a buffer of fixed size, checks what came, and answers
// what it found or the text and code the verb prints. Every buffer that held input is zeroed.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/cancellation.h"
#include "base/secret_bytes.h"
#include "daemon/host/cli/standard_input.h"
#include "daemon/host/cli/verb_result.h"

namespace trd::daemon::host::cli {

// What a reader found: the token or the key (or both), else the text and code to print.
struct EnrollInputRead {
  std::optional<base::SecretBytes> Token;  // printable ASCII without the space
  std::optional<base::SecretBytes> Key;    // 16 bytes
  VerbResult Result;
};

struct EnrollInput {
  static constexpr size_t kTokenBuffer = 1030;
  static constexpr size_t kTokenAndKeyBuffer = 1088;
  static constexpr size_t kKeyBuffer = 59;
  static constexpr size_t kMaxTokenBytes = 1024;
  static constexpr int kTokenLimitMinutes = 2;
  static constexpr int kKeyLimitSeconds = 30;

  static constexpr std::string_view kTokenNotRedirectedText =
      "enroll reads the registration token from standard input: pipe it in, as the install "
      "script does.";
  static constexpr std::string_view kKeyNotRedirectedText =
      "access-key set --access-key-input reads the new access key from standard input: pipe it "
      "in, as the app that set it does. Without the option, the key is shown on the terminal "
      "instead.";
  static constexpr std::string_view kNoTokenText =
      "Standard input doesn't hold a registration token. Generate a new install command in "
      "Tovan Network and run it.";
  static constexpr std::string_view kNoKeyAfterTokenText =
      "The line after the registration token isn't an access key, so this computer wasn't "
      "enrolled and the token wasn't used. Pipe in the token, then the access key on its own "
      "line.";
  static constexpr std::string_view kNotAKeyText =
      "Standard input isn't an access key, so nothing was changed. Pipe in the new access key on "
      "one line.";
  static std::string TokenTimeoutText();
  static std::string KeyTimeoutText();

  // The readers. `token` is the caller's limit (120 s for the token, 30 s for the key); when it
  // fires while reading, the time-out text with code 1.
  static EnrollInputRead ReadToken(InputStream& input, bool redirected,
                                   base::CancellationToken token);
  static EnrollInputRead ReadTokenWithKey(InputStream& input, bool redirected,
                                          base::CancellationToken token);
  static EnrollInputRead ReadKeyOnly(InputStream& input, bool redirected,
                                     base::CancellationToken token);

  // The parsers behind them.
  static std::optional<base::SecretBytes> Read(std::span<const uint8_t> bytes);
  static std::pair<std::optional<base::SecretBytes>, std::optional<base::SecretBytes>> ReadWithKey(
      std::span<const uint8_t> bytes);
  static std::optional<base::SecretBytes> ReadKey(std::span<const uint8_t> bytes);
};

}  // namespace trd::daemon::host::cli
