// The stand-in of the system installer:
//
//   installer -pkg <pkg> -target /
//
// Installs a package signed soundly by a trusted installer certificate: its payload goes into
// the package's install location (each top-level item whole: made beside the old one, then
// swapped in, so an item is either the old or the new), the receipt is written, and the
// package's "postinstall" script runs with the package's path, the install location and the
// target. Exits 0 when everything succeeded, 1 otherwise (usage errors 2), with "installer: "
// lines that say how it went.
#include <fcntl.h>
#include <linux/fs.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/packages/package_tool.h"
#include "platform/packages/receipts.h"

extern char** environ;

namespace {

using namespace trd::platform::packages;
using trd::base::UniqueDescriptor;

int Failed(const std::string& why) {
  std::printf("installer: The install failed: %s.\n", why.c_str());
  std::fflush(stdout);
  return 1;
}

// Opens the folder at the full path `path`, making missing folders (mode 0755) on the way and
// following no link.
UniqueDescriptor MakeFolders(const std::string& path) {
  UniqueDescriptor current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  size_t start = 1;
  while (current && start < path.size()) {
    size_t slash = path.find('/', start);
    const std::string part = path.substr(start, slash - start);
    start = slash == std::string::npos ? path.size() : slash + 1;
    if (part.empty()) continue;
    if (::mkdirat(current.Get(), part.c_str(), 0755) != 0 && errno != EEXIST) return {};
    current = UniqueDescriptor(
        ::openat(current.Get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return current;
}

// Runs the script with its arguments and waits for it; its exit code, or -1.
int RunScript(const std::string& script, const std::vector<std::string>& arguments) {
  std::vector<char*> argv{const_cast<char*>(script.c_str())};
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, script.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int Install(const std::string& path) {
  if (::geteuid() != 0) return Failed("it must be run as root");
  OpenedPackage package = OpenPackage(path);
  if (!package.contents) return Failed(path + " isn't a package (" + package.problem + ")");
  PackageTrust trust = InstallerCertificates::Check(package.fd.Get(), *package.contents,
                                                    InstallerCertificates::Load());
  if (trust.check != SignatureCheck::Trusted) {
    return Failed("the package isn't signed by a trusted installer certificate");
  }
  const PackageEntry* info_entry = package.contents->Find("PackageInfo");
  std::string info_text;
  std::optional<PackageInfo> info =
      info_entry && PackageArchive::ReadData(package.fd.Get(), *info_entry, 64 << 10, info_text)
          ? PackageInfo::Parse(info_text)
          : std::nullopt;
  if (!info || (info->install_location != "/" &&
                !PackageArchive::IsEntryName(info->install_location.substr(1)))) {
    return Failed("the package has no usable PackageInfo");
  }
  std::printf("installer: Package name is %s\ninstaller: Installing at base path /\n",
              info->identifier.c_str());
  std::fflush(stdout);

  UniqueDescriptor location = MakeFolders(info->install_location);
  if (!location) return Failed(info->install_location + " can't be made");
  // The payload is written whole into a folder of its own beside the items it replaces.
  const std::string staging = ".installing-" + std::to_string(::getpid());
  RemoveTree(location.Get(), staging);
  if (::mkdirat(location.Get(), staging.c_str(), 0700) != 0) return Failed("no room to unpack");
  UniqueDescriptor unpacked(
      ::openat(location.Get(), staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  std::string problem;
  if (!unpacked ||
      !WriteEntries(package.fd.Get(), unpacked.Get(), *package.contents, "Payload/", problem)) {
    RemoveTree(location.Get(), staging);
    return Failed("the payload couldn't be written: " + problem);
  }
  std::set<std::string> items;
  for (const PackageEntry& entry : package.contents->entries) {
    if (entry.name.rfind("Payload/", 0) != 0) continue;
    const std::string rest = entry.name.substr(8);
    items.insert(rest.substr(0, rest.find('/')));
  }
  for (const std::string& item : items) {
    // The new item takes the old one's place in one step; the old one is then in staging.
    if (::renameat2(unpacked.Get(), item.c_str(), location.Get(), item.c_str(), RENAME_EXCHANGE) !=
        0) {
      if (errno != ENOENT ||
          ::renameat(unpacked.Get(), item.c_str(), location.Get(), item.c_str()) != 0) {
        RemoveTree(location.Get(), staging);
        return Failed(item + " couldn't be put in place (" + std::strerror(errno) + ")");
      }
    }
  }
  RemoveTree(location.Get(), staging);
  if (!Receipts::Write(info->identifier, info->Text()))
    return Failed("the receipt couldn't be written");

  if (const PackageEntry* script = package.contents->Find("Scripts/postinstall")) {
    char folder[] = "/tmp/trd-installer.XXXXXX";
    if (::mkdtemp(folder) == nullptr) return Failed("no room for the postinstall script");
    PackageContents only;
    only.entries.push_back(*script);
    only.entries.back().name = "postinstall";
    only.entries.back().mode = 0700;
    UniqueDescriptor scripts(::open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    int code = -1;
    if (scripts && WriteEntries(package.fd.Get(), scripts.Get(), only, "", problem)) {
      code =
          RunScript(std::string(folder) + "/postinstall", {path, info->install_location, "/", "/"});
    }
    UniqueDescriptor tmp(::open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    RemoveTree(tmp.Get(), BaseName(folder));
    if (code != 0) {
      return Failed("the postinstall script " +
                    (code < 0 ? std::string("didn't run") : "exited " + std::to_string(code)));
    }
  }
  std::printf("installer: The install was successful.\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || std::string_view(argv[1]) != "-pkg" || std::string_view(argv[3]) != "-target" ||
      std::string_view(argv[4]) != "/") {
    std::fprintf(stderr, "usage: installer -pkg <pkg> -target /\n");
    return 2;
  }
  return Install(argv[2]);
}
