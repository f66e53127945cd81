#include "daemon/update/pkg_inspection.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "base/hex_text.h"
#include "base/posix_files.h"
#include "daemon/update/firmware_query.h"
#include "daemon/update/pkg_signature.h"
#include "platform/codesign/code_signature.h"
#include "platform/packages/distribution.h"

namespace trd::daemon::update {

using host::interop::LibSystem;

const std::string& PackageTools::Pkgutil() {
  static const std::string path = TRD_PKGUTIL_PATH;
  return path;
}
const std::string& PackageTools::Spctl() {
  static const std::string path = TRD_SPCTL_PATH;
  return path;
}

std::optional<host::AgentVersion> PkgDistribution::ProductVersion(std::string_view document) {
  std::optional<std::string> version =
      platform::packages::Distribution::ProductVersion(document, kProductId);
  // The release's own form: three parts, and the build as "+N" when it has one.
  if (!version || version->empty() || version->front() == 'v') return std::nullopt;
  return FirmwareAnswer::TryParseVersion(*version);
}

InstallerPublisher PkgInspection::MakersPublisher() {
  return InstallerPublisher{std::string(platform::codesign::MakerTeamId()), false};
}

namespace {

// The SHA-256 of the whole file open as `fd`, read from its start.
std::string DigestOf(int fd) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    throw host::interop::IoException("The SHA-256 couldn't be computed.");
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) throw LibSystem::Failure("lseek", errno);
  std::vector<unsigned char> buffer(81920);
  for (;;) {
    ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw LibSystem::Failure("read", errno);
    if (got == 0) break;
    EVP_DigestUpdate(context.get(), buffer.data(), static_cast<size_t>(got));
  }
  std::array<uint8_t, 32> digest{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(context.get(), digest.data(), &size);
  return base::LowerHex(digest);
}

std::optional<host::AgentVersion> ReadDistribution(const std::string& path) {
  base::UniqueDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  std::string bytes;
  if (!fd || base::ReadUpTo(fd.Get(), platform::packages::Distribution::kMaxBytes, bytes) != 0 ||
      bytes.size() > platform::packages::Distribution::kMaxBytes) {
    return std::nullopt;
  }
  return PkgDistribution::ProductVersion(bytes);
}

}  // namespace

bool PkgInspection::Removed(const std::string& path) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::symlink_status(path, error);
  if (status.type() == std::filesystem::file_type::not_found) return true;
  if (error) return false;
  if (status.type() == std::filesystem::file_type::directory) {
    std::filesystem::remove_all(path, error);  // removes links inside, never their targets
  } else {
    std::filesystem::remove(path, error);
  }
  return !error && std::filesystem::symlink_status(path, error).type() ==
                       std::filesystem::file_type::not_found;
}

std::optional<host::AgentVersion> PkgInspection::ProductVersion(const std::string& pkg,
                                                                const std::string& scratch,
                                                                const ToolRunner& run) {
  struct stat st {};
  if (::stat(scratch.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  const std::string expanded = scratch + "/expanded";
  if (!Removed(expanded)) return std::nullopt;
  std::optional<host::AgentVersion> version;
  if (::mkdir(expanded.c_str(), 0700) == 0) {
    const ToolOutput output = run(PackageTools::Pkgutil(), {"--expand", pkg, expanded + "/pkg"});
    if (output.Succeeded()) version = ReadDistribution(expanded + "/pkg/Distribution");
  }
  if (!Removed(expanded)) return std::nullopt;
  return version;
}

InstallerFacts PkgInspection::Inspect(const PkgFile& pkg, const InstallerPublisher& publisher,
                                      const ToolRunner& run) {
  const ToolOutput pkgutil = run(PackageTools::Pkgutil(), {"--check-signature", pkg.Path()});
  const ToolOutput spctl =
      run(PackageTools::Spctl(), {"--assess", "--type", "install", "-vv", pkg.Path()});
  InstallerFacts facts;
  facts.Length = pkg.Length();
  if (facts.Length > 0 && facts.Length <= UpdateTrust::kMaxBytes) {
    facts.Sha256 = DigestOf(pkg.Descriptor().Get());
  }
  std::tie(facts.Signer, facts.Signature) = PkgSignature::Judge(pkgutil, spctl);
  if (facts.Signature == SignatureStatus::Valid && publisher.Names(facts.Signer) && facts.Sha256) {
    facts.FileVersion = ProductVersion(pkg.Path(), pkg.Scratch(), run);
  }
  return facts;
}

}  // namespace trd::daemon::update
