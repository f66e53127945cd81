// What inspecting an installer package found, and how it is judged: the update check judges
// a downloaded package before it waits to install it, and the updater judges it again before
// it runs the installer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/host/agent_version.h"
#include "daemon/update/updater_start.h"

namespace trd::daemon::update {

// The judgment of a package's signature.
enum class SignatureStatus : int32_t {
  Unknown = 0,            // the signature tool gave no exit code
  Valid = 1,              // the maker's kind of certificate, accepted by the system's assessment
  NotSigned = 2,          // no signature
  Invalid = 3,            // the tool failed, or printed no single status
  Untrusted = 4,          // signed, but not with an installer certificate for distribution
  Revoked = 5,            // the status mentions a revocation
  RevocationUnknown = 6,  // signed right, but the assessment (which covers revocation) gave nothing
  AssessmentRejected = 7,  // the assessment refused it, or named another source or origin
};
std::string_view LogName(SignatureStatus status);

// What an inspection found.
struct InstallerFacts {
  int64_t Length = 0;
  std::optional<std::string> Sha256;  // none when empty or over the size limit
  SignatureStatus Signature = SignatureStatus::Unknown;
  std::optional<std::string> Signer;  // the certificate's team id, when it could be read
  // The version the package's own description gives, read only for a valid signature of the
  // expected publisher.
  std::optional<host::AgentVersion> FileVersion;
  friend bool operator==(const InstallerFacts&, const InstallerFacts&) = default;
};

// Who must have signed a package: the maker's code-signing team id.
struct InstallerPublisher {
  std::string Signer;
  bool IgnoreCase = false;
  // Whether `signer` is this publisher; none never is.
  bool Names(const std::optional<std::string>& signer) const;
};

enum class InstallerVerdict : int32_t {
  Trusted = 0,
  Empty = 1,
  TooLarge = 2,           // over 268435456 bytes
  HashMismatch = 3,       // not the SHA-256 expected
  SignatureRejected = 4,  // the signature isn't Valid
  WrongPublisher = 5,     // not signed by the expected publisher
  VersionMismatch = 6,    // its own version is missing or isn't the expected one
  NotNewer = 7,           // the expected version isn't newer than the installed one
};
std::string_view LogName(InstallerVerdict verdict);

struct UpdateTrust {
  static constexpr int64_t kMaxBytes = 268435456;
  // The first check that fails decides: empty, too large, the SHA-256 (when one is
  // expected), the signature, the publisher, the version (when one is expected).
  static InstallerVerdict CheckFile(const InstallerFacts& facts,
                                    const std::optional<std::string>& sha256,
                                    const std::optional<host::AgentVersion>& version,
                                    const InstallerPublisher& publisher);
  // `CheckFile` for the request's SHA-256 and version; then NotNewer unless the request's
  // version is newer than `installed`.
  static InstallerVerdict CheckUpdate(const InstallerFacts& facts, const UpdaterRequest& request,
                                      const host::AgentVersion& installed,
                                      const InstallerPublisher& publisher);
};

struct SignerNames {
  // A signer text made safe for a log line: at most its first 64 UTF-16 units, each unit of
  // an ill-formed sequence and of a line or paragraph separator, control or format character
  // replaced by U+FFFD, and "..." after a text that was longer.
  static std::optional<std::string> ForDisplay(const std::optional<std::string>& text);
};

// An opened installer package that can be inspected. Releasing it closes the package (and
// lets go of whatever lock it was opened under).
class IInstallerFile {
 public:
  virtual ~IInstallerFile() = default;
  // Runs the package tools: blocks its thread for as long as they run.
  virtual InstallerFacts Inspect() = 0;
};

}  // namespace trd::daemon::update
