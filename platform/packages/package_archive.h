// The installer package of this system: one file holding the package's "Distribution" document,
// its "PackageInfo" (identifier, version, where the payload goes), its scripts and its payload
// (the files it installs), and, when signed, the signature of all of that.
//
// The file is a sequence of text headers, each ended by "\n", with a file's bytes after its
// header:
//
//   trd-pkg 1
//   F <mode, octal> <size, decimal> <name>     then <size> bytes
//   D <mode, octal> <name>
//   ...
//   E
//   S <size, decimal>                          then a code signature of that many bytes
//
// Names are relative paths of plain components ("Distribution", "PackageInfo",
// "Scripts/postinstall", "Payload/Tovan Remote Desktop.app/Contents/..."); a directory comes
// before what it holds. The "S" part is there only in a signed package: a code signature
// (platform/codesign) whose statement gives the identifier, the signer's team, its key, and the
// size and SHA-256 of every byte before the "S" line.
//
// A signer is trusted when the system's installer certificates list its key for its team:
// the root-owned file at `kInstallerCertificatesPath`, one certificate a line,
//
//   <Ed25519 public key, 64 lower-case hex digits> <team> <name of the certificate's holder>
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codesign/code_signature.h"

namespace trd::platform::packages {

#ifndef TRD_INSTALLER_CERTIFICATES_PATH
#error "TRD_INSTALLER_CERTIFICATES_PATH is set by the build"
#endif
inline constexpr const char* kInstallerCertificatesPath = TRD_INSTALLER_CERTIFICATES_PATH;

struct PackageEntry {
  enum class Kind { File, Directory };
  Kind kind = Kind::File;
  uint32_t mode = 0644;  // permission bits only
  std::string name;
  std::string data;  // a file's bytes, in an entry to write; empty in one read from a package
  // In an entry read from a package: where in the package's file a file's bytes start, and how
  // many there are. Reading a package reads only its headers; a tool reads a file's bytes when
  // it needs them, so a check of a large package holds none of it in memory.
  uint64_t offset = 0;
  uint64_t size = 0;
  friend bool operator==(const PackageEntry&, const PackageEntry&) = default;
};

struct PackageInfo {
  std::string identifier;
  std::string version;
  std::string install_location;  // a full path
  // The "PackageInfo" text: "identifier=...", "version=...", "install-location=..." lines.
  std::string Text() const;
  static std::optional<PackageInfo> Parse(std::string_view text);
};

struct PackageContents {
  static constexpr size_t kMaxEntries = 100000;
  static constexpr uint64_t kMaxBytes = 1ull << 30;
  std::vector<PackageEntry> entries;
  // The signature, when the package carries one, and the bytes it covers.
  std::optional<std::string> signature;
  uint64_t signed_length = 0;

  const PackageEntry* Find(std::string_view name) const;
};

// Why a file isn't a package.
struct PackageError {
  std::string reason;
};

struct PackageArchive {
  // Whether `name` is a relative path of plain components: none empty, ".", ".." or holding a
  // NUL, at most 1024 bytes.
  static bool IsEntryName(std::string_view name);

  // The unsigned package's bytes.
  static std::string Write(const std::vector<PackageEntry>& entries);
  // `unsigned_package` with a signature of `key` for `identifier` and `team` appended.
  static std::string Sign(std::string unsigned_package, const codesign::SigningKey& key,
                          std::string_view identifier, std::string_view team);
  // Reads the headers of the package open as `fd` from its start, passing over the files'
  // bytes. Sets `error` and gives none for a file that isn't one.
  static std::optional<PackageContents> Read(int fd, PackageError& error);
  // The bytes of `entry`, a file of the package open as `fd`, into `out`; false when they can't
  // be read or are more than `limit`.
  static bool ReadData(int fd, const PackageEntry& entry, uint64_t limit, std::string& out);
};

struct InstallerCertificate {
  codesign::PublicKey key{};
  std::string team;
  std::string name;
};

enum class SignatureCheck {
  NotSigned,  // no "S" part
  Broken,     // a signature that isn't one, or bytes that aren't those signed
  Untrusted,  // a sound signature by a key the system's certificates don't list for its team
  Trusted,
};

struct PackageTrust {
  SignatureCheck check = SignatureCheck::NotSigned;
  std::optional<codesign::SignedStatement> statement;
  std::optional<InstallerCertificate> certificate;  // when trusted
  // "Developer ID Installer: <name> (<team>)" for a trusted signer.
  std::string Leaf() const;
};

struct InstallerCertificates {
  // The certificates of the file at `path`: none unless it is a regular file of root's that
  // neither group nor others may write; lines that aren't certificates are skipped.
  static std::vector<InstallerCertificate> Load(
      const std::string& path = kInstallerCertificatesPath);
  // Judges the signature of the package open as `fd` (whose contents are `contents`).
  static PackageTrust Check(int fd, const PackageContents& contents,
                            const std::vector<InstallerCertificate>& certificates);
};

}  // namespace trd::platform::packages
