// The stand-in of the system's assessment of an installer package:
//
//   spctl --assess --type install -vv <pkg>
//
// A package signed soundly by a trusted installer certificate is accepted (exit 0) with its
// source and origin; anything else is rejected (exit 3). Usage errors exit 2.
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/packages/package_tool.h"

int main(int argc, char** argv) {
  using namespace trd::platform::packages;
  if (argc != 6 || std::string_view(argv[1]) != "--assess" ||
      std::string_view(argv[2]) != "--type" || std::string_view(argv[3]) != "install" ||
      std::string_view(argv[4]) != "-vv") {
    std::fprintf(stderr, "usage: spctl --assess --type install -vv <pkg>\n");
    return 2;
  }
  const std::string path = argv[5];
  OpenedPackage package = OpenPackage(path);
  if (package.contents) {
    PackageTrust trust = InstallerCertificates::Check(package.fd.Get(), *package.contents,
                                                      InstallerCertificates::Load());
    if (trust.check == SignatureCheck::Trusted) {
      std::fprintf(stderr, "%s: accepted\nsource=Notarized Developer ID\norigin=%s\n", path.c_str(),
                   trust.Leaf().c_str());
      return 0;
    }
  }
  std::fprintf(stderr, "%s: rejected\nsource=no usable signature\n", path.c_str());
  return 3;
}
