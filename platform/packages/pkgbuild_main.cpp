// trd-pkgbuild: makes an installer package of this system's format (package_archive.h).
//
//   trd-pkgbuild --root <folder> --identifier <id> --version <version>
//                --install-location <full path> [--scripts <folder>] [--distribution <file>]
//                [--key <key file> --team <team>] <package>
//
// The payload is everything in <folder> (folders and files; a link or other entry is refused),
// the scripts everything in the scripts folder ("postinstall" runs after an install). The
// "Distribution" document names the product with its identifier and version unless a file is
// given for it. With a key (an Ed25519 PEM key, as trd-codesign keygen makes) the package is
// signed for that team. Exits 0, 1 when something can't be read or written, 2 on a usage error.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/packages/package_archive.h"
#include "platform/packages/package_tool.h"

namespace {

using namespace trd::platform::packages;
using trd::base::UniqueDescriptor;

bool ReadFile(const std::string& path, std::string& data) {
  UniqueDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  data.clear();
  return fd && trd::base::ReadUpTo(fd.Get(), PackageContents::kMaxBytes, data) == 0;
}

bool AddTree(const std::string& folder, const std::string& prefix, std::vector<PackageEntry>& out) {
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) {
    std::fprintf(stderr, "%s: %s\n", folder.c_str(), std::strerror(errno));
    return false;
  }
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(listing)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(listing);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = folder + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    PackageEntry entry;
    entry.name = prefix + name;
    entry.mode = st.st_mode & 0777;
    if (S_ISDIR(st.st_mode)) {
      entry.kind = PackageEntry::Kind::Directory;
      out.push_back(entry);
      if (!AddTree(path, entry.name + "/", out)) return false;
    } else if (S_ISREG(st.st_mode)) {
      if (!ReadFile(path, entry.data)) {
        std::fprintf(stderr, "%s can't be read\n", path.c_str());
        return false;
      }
      out.push_back(std::move(entry));
    } else {
      std::fprintf(stderr, "%s is neither a folder nor a file\n", path.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> options;
  int i = 1;
  for (; i + 1 < argc && std::strncmp(argv[i], "--", 2) == 0; i += 2)
    options[argv[i]] = argv[i + 1];
  if (i + 1 != argc || !options.count("--root") || !options.count("--identifier") ||
      !options.count("--version") || !options.count("--install-location") ||
      options.count("--key") != options.count("--team")) {
    std::fprintf(stderr,
                 "usage: trd-pkgbuild --root <folder> --identifier <id> --version <version>\n"
                 "         --install-location <full path> [--scripts <folder>]\n"
                 "         [--distribution <file>] [--key <key file> --team <team>] <package>\n");
    return 2;
  }
  const std::string out = argv[i];
  PackageInfo info{options["--identifier"], options["--version"], options["--install-location"]};
  if (!PackageInfo::Parse(info.Text())) {
    std::fprintf(stderr,
                 "The identifier, version and install location are one line each, and "
                 "the install location is a full path.\n");
    return 2;
  }
  std::vector<PackageEntry> entries;
  PackageEntry distribution{PackageEntry::Kind::File, 0644, "Distribution", {}};
  if (options.count("--distribution")) {
    if (!ReadFile(options["--distribution"], distribution.data)) {
      std::fprintf(stderr, "%s can't be read\n", options["--distribution"].c_str());
      return 1;
    }
  } else {
    distribution.data =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<installer-gui-script minSpecVersion=\"2\">\n"
        "    <product id=\"" +
        info.identifier + "\" version=\"" + info.version +
        "\"/>\n"
        "    <pkg-ref id=\"" +
        info.identifier + "\" version=\"" + info.version +
        "\">#Payload</pkg-ref>\n"
        "</installer-gui-script>\n";
  }
  entries.push_back(distribution);
  entries.push_back({PackageEntry::Kind::File, 0644, "PackageInfo", info.Text()});
  if (options.count("--scripts")) {
    entries.push_back({PackageEntry::Kind::Directory, 0755, "Scripts", {}});
    if (!AddTree(options["--scripts"], "Scripts/", entries)) return 1;
  }
  entries.push_back({PackageEntry::Kind::Directory, 0755, "Payload", {}});
  if (!AddTree(options["--root"], "Payload/", entries)) return 1;

  std::string package = PackageArchive::Write(entries);
  if (options.count("--key")) {
    std::string pem;
    std::optional<trd::platform::codesign::SigningKey> key;
    if (ReadFile(options["--key"], pem)) key = trd::platform::codesign::SigningKey::FromPem(pem);
    if (!key || !trd::platform::codesign::SignedStatement::IsTeam(options["--team"])) {
      std::fprintf(stderr, "%s isn't an Ed25519 private key, or the team isn't one.\n",
                   options["--key"].c_str());
      return 1;
    }
    package = PackageArchive::Sign(std::move(package), *key, info.identifier, options["--team"]);
  }
  UniqueDescriptor fd(
      ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd ||
      ::write(fd.Get(), package.data(), package.size()) != static_cast<ssize_t>(package.size())) {
    std::fprintf(stderr, "%s can't be written: %s\n", out.c_str(), std::strerror(errno));
    return 1;
  }
  return 0;
}
