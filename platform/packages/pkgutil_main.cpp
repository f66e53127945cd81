// The stand-in of the package utility, for the two questions the updater asks of a package:
//
//   pkgutil --check-signature <pkg>
//       prints the package's signature status and, when signed by a trusted installer
//       certificate, its certificate chain; exits 0 when signed and sound, 1 otherwise
//   pkgutil --expand <pkg> <folder>
//       makes <folder> (which must not exist yet) and writes the package's "Distribution",
//       "PackageInfo" and "Scripts" into it; exits 0, or 1 with the reason
//   pkgutil --forget <identifier>
//       deletes the installer's receipt of that package; exits 0, or 1 when there is none
//
// Usage errors exit 2.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "base/hex_text.h"
#include "platform/packages/package_tool.h"
#include "platform/packages/receipts.h"

namespace {

using namespace trd::platform::packages;

int CheckSignature(const std::string& path) {
  OpenedPackage package = OpenPackage(path);
  std::printf("Package \"%s\":\n", BaseName(path).c_str());
  if (!package.contents) {
    std::printf("   Status: package is invalid (%s)\n", package.problem.c_str());
    return 1;
  }
  PackageTrust trust = InstallerCertificates::Check(package.fd.Get(), *package.contents,
                                                    InstallerCertificates::Load());
  switch (trust.check) {
    case SignatureCheck::NotSigned:
      std::printf("   Status: no signature\n");
      return 1;
    case SignatureCheck::Broken:
      std::printf("   Status: package is invalid (checksum did not verify)\n");
      return 1;
    case SignatureCheck::Untrusted:
      std::printf(
          "   Status: signed by untrusted certificate\n   Certificate Chain:\n"
          "    1. %s (%s)\n       SHA256 Fingerprint: %s\n",
          trust.statement->team.c_str(), trust.statement->identifier.c_str(),
          trd::base::LowerHex(trust.statement->signer).c_str());
      return 0;
    case SignatureCheck::Trusted:
      // The status of a package signed for distribution, in the very words readers parse.
      std::printf(
          "   Status: signed by a developer certificate issued by Apple for distribution\n"
          "   Certificate Chain:\n    1. %s\n       SHA256 Fingerprint: %s\n",
          trust.Leaf().c_str(), trd::base::LowerHex(trust.statement->signer).c_str());
      return 0;
  }
  return 1;
}

int Expand(const std::string& path, const std::string& folder) {
  OpenedPackage package = OpenPackage(path);
  if (!package.contents) {
    std::fprintf(stderr, "Error: %s isn't a package: %s.\n", path.c_str(), package.problem.c_str());
    return 1;
  }
  if (::mkdir(folder.c_str(), 0700) != 0) {
    std::fprintf(stderr, "Error: %s can't be made: %s.\n", folder.c_str(), std::strerror(errno));
    return 1;
  }
  trd::base::UniqueDescriptor root(
      ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  std::string problem;
  if (!root) problem = std::strerror(errno);
  for (const char* part : {"Distribution", "PackageInfo", "Scripts"}) {
    if (!problem.empty()) break;
    PackageContents only;
    for (const PackageEntry& entry : package.contents->entries) {
      if (entry.name == part || entry.name.rfind(std::string(part) + "/", 0) == 0) {
        only.entries.push_back(entry);
      }
    }
    WriteEntries(package.fd.Get(), root.Get(), only, "", problem);
  }
  if (!problem.empty()) {
    std::fprintf(stderr, "Error: %s couldn't be expanded: %s.\n", path.c_str(), problem.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view verb = argc > 1 ? argv[1] : "";
  if (verb == "--check-signature" && argc == 3) return CheckSignature(argv[2]);
  if (verb == "--expand" && argc == 4) return Expand(argv[2], argv[3]);
  if (verb == "--forget" && argc == 3) {
    if (!Receipts::Forget(argv[2])) {
      std::fprintf(stderr, "No receipt for '%s' found at '/'.\n", argv[2]);
      return 1;
    }
    std::printf("Forgot package '%s' on '/'.\n", argv[2]);
    return 0;
  }
  std::fprintf(stderr,
               "usage: pkgutil --check-signature <pkg>\n"
               "       pkgutil --expand <pkg> <folder>\n"
               "       pkgutil --forget <identifier>\n");
  return 2;
}
