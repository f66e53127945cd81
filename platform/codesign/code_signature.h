// Code signatures: a detached Ed25519 signature over a file's bytes and a small statement of
// what the file is (its signing identifier and its team), kept beside the file as
// "<file>.signature", and the check of a file against a code requirement.
//
// The signature file is text, one field a line, in this order and nothing else:
//
//   code-signature 1
//   identifier com.example.app
//   team ABCDE12345
//   key <the signer's Ed25519 public key, 64 lower-case hex digits>
//   size <the file's length in bytes>
//   sha256 <the SHA-256 of the file's bytes, 64 lower-case hex digits>
//   signature <the Ed25519 signature of every byte above this line, 128 lower-case hex digits>
//
// A requirement names the anchor whose key must have signed, and the identifier and team the
// statement must carry, in clauses joined by " and ":
//
//   anchor maker and identifier "com.example.app" and team "ABCDE12345"
//
// The anchors are keys by name; the maker's is a build setting (`TrustAnchors::Maker`). A
// requirement without an anchor is no requirement: nothing satisfies it, so no check answers
// yes without a signature checked against a trusted key.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/hex_text.h"

namespace trd::platform::codesign {

using PublicKey = std::array<uint8_t, 32>;
using Signature = std::array<uint8_t, 64>;
using Sha256 = std::array<uint8_t, 32>;

// A public key from its lower-case hexadecimal text (base::LowerHex); none for any other text.
std::optional<PublicKey> ParsePublicKey(std::string_view hex);

// An Ed25519 private key: the packager's, or one a test made. Move-only.
class SigningKey {
 public:
  static SigningKey Generate();
  // A PEM private key (PKCS#8, as `openssl genpkey -algorithm ed25519` writes); none for any
  // other text or key type.
  static std::optional<SigningKey> FromPem(std::string_view pem);
  SigningKey(SigningKey&&) noexcept;
  SigningKey& operator=(SigningKey&&) noexcept;
  ~SigningKey();

  std::string ToPem() const;
  PublicKey Public() const;
  Signature Sign(std::span<const uint8_t> message) const;

 private:
  struct Key;
  explicit SigningKey(std::unique_ptr<Key> key);
  std::unique_ptr<Key> key_;
};

// Whether `signature` is `key`'s Ed25519 signature of `message`.
bool Verify(const PublicKey& key, std::span<const uint8_t> message, const Signature& signature);

// What a signature says of its file.
struct SignedStatement {
  std::string identifier;  // 1 to 255 of A-Z a-z 0-9 . - _
  std::string team;        // 1 to 64 of A-Z a-z 0-9
  PublicKey signer{};
  uint64_t size = 0;
  Sha256 sha256{};
  // The statement's lines as they are signed.
  std::string Text() const;
  static bool IsIdentifier(std::string_view text);
  static bool IsTeam(std::string_view text);
};

struct CodeSignature {
  static constexpr size_t kMaxBytes = 4096;
  SignedStatement statement;
  Signature signature{};
  // The whole signature file.
  std::string Text() const;
  // None unless the text is exactly a signature file as above.
  static std::optional<CodeSignature> Parse(std::string_view text);
};

struct CodeRequirement {
  std::string anchor;
  std::optional<std::string> identifier;
  std::optional<std::string> team;
  // None for a text that isn't a requirement (an unknown clause, a clause twice, no anchor).
  static std::optional<CodeRequirement> Parse(std::string_view text);
};

// The keys a requirement's anchor may name.
struct TrustAnchors {
  std::map<std::string, PublicKey, std::less<>> keys;
  // The build's: "maker" with the maker's key, when the build names one.
  static TrustAnchors Maker();
};

// The build's maker: its team id, and its public key as text (empty when the build names none).
std::string_view MakerTeamId();

enum class CodeCheck : int32_t {
  Satisfied = 0,
  NotSigned = 1,           // no signature beside the file
  SignatureMalformed = 2,  // a signature file that isn't one
  SignatureInvalid = 3,    // the statement isn't its key's signature
  UntrustedSigner = 4,     // signed, but not by the requirement's anchor
  Modified = 5,            // the file's bytes aren't those signed
  RequirementNotMet = 6,   // signed by the anchor, as another identifier or team
  Unreadable = 7,          // the file or its signature couldn't be read
  BadRequirement = 8,      // the requirement isn't one
  ProcessGone = 9,         // the process ended, or its pid is another process now
  Traced = 10,             // something traces the process
  ForeignCode = 11,        // the process runs code that is neither the file nor a system library
  NotConnectingCode = 12,  // the connection isn't the checked code's own: made before an exec,
                           // or left to another process
  Dumpable = 13,           // the process is dumpable: other processes of its user may write its
                           // memory, trace it and take its descriptors
};
std::string_view LogName(CodeCheck check);

struct CodeSigning {
  static constexpr std::string_view kSignatureSuffix = ".signature";
  static std::string SignaturePathOf(std::string_view path);

  // The file open as `file` (read from its start) against `signature` (the signature file's
  // text, or none when there is none).
  static CodeCheck CheckFile(int file, const std::optional<std::string>& signature,
                             const CodeRequirement& requirement, const TrustAnchors& anchors);
  // The file at `path` and the signature beside it.
  static CodeCheck CheckPath(const std::string& path, std::string_view requirement,
                             const TrustAnchors& anchors);
  // Reads a signature file: none when there is none; Unreadable through `failed` when it
  // can't be read, isn't a regular file or is over `CodeSignature::kMaxBytes`.
  static std::optional<std::string> ReadSignature(const std::string& path, bool* failed);

  // The signature of the file open as `file`. Throws std::runtime_error when it can't be read,
  // std::invalid_argument for an identifier or team that can't be signed.
  static CodeSignature Sign(int file, const SigningKey& key, std::string_view identifier,
                            std::string_view team);
  // Signs the file at `path` and writes its signature beside it (through a temporary file and
  // a rename). Throws as `Sign`, and std::runtime_error when it can't be written.
  static void SignPath(const std::string& path, const SigningKey& key, std::string_view identifier,
                       std::string_view team);
};

}  // namespace trd::platform::codesign
