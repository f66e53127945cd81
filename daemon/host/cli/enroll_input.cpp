#include "daemon/host/cli/enroll_input.h"

#include <algorithm>

#include "daemon/host/interop/failure.h"
#include "daemon/remote/access_key.h"
#include "ipc/utf.h"

namespace trd::daemon::host::cli {

namespace {

std::span<const uint8_t> DropLineEnd(std::span<const uint8_t> bytes) {
  if (bytes.size() >= 2 && bytes[bytes.size() - 2] == '\r' && bytes.back() == '\n') {
    return bytes.first(bytes.size() - 2);
  }
  if (!bytes.empty() && bytes.back() == '\n') return bytes.first(bytes.size() - 1);
  return bytes;
}

std::string_view AsText(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A key line: one line end dropped, UTF-8, then the key's text form.
std::optional<base::SecretBytes> ParseKeyLine(std::span<const uint8_t> bytes) {
  std::string_view text = AsText(DropLineEnd(bytes));
  if (!trd::ipc::IsValidUtf8(text)) return std::nullopt;  // never a key's symbols
  return remote::AccessKey::Parse(text);
}

// Reads one buffer of `size` bytes and hands what came to `parse`; the buffer is zeroed on
// every path. Input that can't be read (a directory, a descriptor open only for writing) is
// bad input like any other: `parse` sees no bytes and refuses them with the verb's own text.
template <class Parse>
EnrollInputRead ReadBuffer(InputStream& input, size_t size, base::CancellationToken token,
                           std::string timeout_text, Parse parse) {
  base::SecretBytes buffer(size);
  size_t got = 0;
  try {
    got = input.ReadFull(buffer.Span(), token);
  } catch (const interop::IoException&) {
    got = 0;
  } catch (const std::exception& e) {
    if (base::IsCancellation(e) && token.IsCancellationRequested()) {
      return {std::nullopt, std::nullopt, {CliExit::kFailed, std::move(timeout_text)}};
    }
    throw;
  }
  return parse(std::span<const uint8_t>(buffer.data(), got));
}

}  // namespace

std::string EnrollInput::TokenTimeoutText() {
  return "No registration token was read within " + std::to_string(kTokenLimitMinutes) +
         " minutes. Generate a new install command in Tovan Network and run it.";
}

std::string EnrollInput::KeyTimeoutText() {
  return "No access key was read within " + std::to_string(kKeyLimitSeconds) +
         " seconds: close standard input once the key is written. Nothing was changed.";
}

std::optional<base::SecretBytes> EnrollInput::Read(std::span<const uint8_t> bytes) {
  static constexpr uint8_t kByteOrderMark[] = {0xEF, 0xBB, 0xBF};
  if (bytes.size() >= 3 && std::equal(bytes.begin(), bytes.begin() + 3, kByteOrderMark)) {
    bytes = bytes.subspan(3);
  }
  bytes = DropLineEnd(bytes);
  if (bytes.empty() || bytes.size() > kMaxTokenBytes) return std::nullopt;
  for (uint8_t b : bytes) {
    if (b < 0x21 || b > 0x7E) return std::nullopt;
  }
  return base::SecretBytes(bytes);
}

std::pair<std::optional<base::SecretBytes>, std::optional<base::SecretBytes>>
EnrollInput::ReadWithKey(std::span<const uint8_t> bytes) {
  if (bytes.size() >= kTokenAndKeyBuffer) return {};
  auto line_end = std::find(bytes.begin(), bytes.end(), uint8_t{'\n'});
  if (line_end == bytes.end()) return {Read(bytes), std::nullopt};
  const size_t token_bytes = static_cast<size_t>(line_end - bytes.begin()) + 1;
  std::optional<base::SecretBytes> token = Read(bytes.first(token_bytes));
  if (!token) return {};
  return {std::move(token), ParseKeyLine(bytes.subspan(token_bytes))};
}

std::optional<base::SecretBytes> EnrollInput::ReadKey(std::span<const uint8_t> bytes) {
  return ParseKeyLine(bytes);
}

EnrollInputRead EnrollInput::ReadToken(InputStream& input, bool redirected,
                                       base::CancellationToken token) {
  if (!redirected) {
    return {std::nullopt, std::nullopt, {CliExit::kUsage, std::string(kTokenNotRedirectedText)}};
  }
  return ReadBuffer(
      input, kTokenBuffer, token, TokenTimeoutText(),
      [](std::span<const uint8_t> bytes) -> EnrollInputRead {
        std::optional<base::SecretBytes> read = Read(bytes);
        if (!read) {
          return {std::nullopt, std::nullopt, {CliExit::kRefused, std::string(kNoTokenText)}};
        }
        return {std::move(read), std::nullopt, {CliExit::kDone, ""}};
      });
}

EnrollInputRead EnrollInput::ReadTokenWithKey(InputStream& input, bool redirected,
                                              base::CancellationToken token) {
  if (!redirected) {
    return {std::nullopt, std::nullopt, {CliExit::kUsage, std::string(kTokenNotRedirectedText)}};
  }
  return ReadBuffer(
      input, kTokenAndKeyBuffer, token, TokenTimeoutText(),
      [](std::span<const uint8_t> bytes) -> EnrollInputRead {
        auto [read, key] = ReadWithKey(bytes);
        if (!read) {
          return {std::nullopt, std::nullopt, {CliExit::kRefused, std::string(kNoTokenText)}};
        }
        if (!key) {
          return {std::nullopt, std::nullopt, {CliExit::kUsage, std::string(kNoKeyAfterTokenText)}};
        }
        return {std::move(read), std::move(key), {CliExit::kDone, ""}};
      });
}

EnrollInputRead EnrollInput::ReadKeyOnly(InputStream& input, bool redirected,
                                         base::CancellationToken token) {
  if (!redirected) {
    return {std::nullopt, std::nullopt, {CliExit::kUsage, std::string(kKeyNotRedirectedText)}};
  }
  return ReadBuffer(
      input, kKeyBuffer, token, KeyTimeoutText(),
      [](std::span<const uint8_t> bytes) -> EnrollInputRead {
        // A full buffer is a line too long to be a key.
        std::optional<base::SecretBytes> key =
            bytes.size() < kKeyBuffer ? ReadKey(bytes) : std::nullopt;
        if (!key) {
          return {std::nullopt, std::nullopt, {CliExit::kUsage, std::string(kNotAKeyText)}};
        }
        return {std::nullopt, std::move(key), {CliExit::kDone, ""}};
      });
}

}  // namespace trd::daemon::host::cli
