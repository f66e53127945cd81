// trd-codesign: makes signing keys, signs files and checks them.
//
//   trd-codesign keygen <key file>
//       makes an Ed25519 key, writes it to the new file (mode 0600) and prints its public key
//   trd-codesign public <key file>
//       prints the key's public key
//   trd-codesign sign --key <key file> --identifier <id> --team <team> <file>...
//       writes "<file>.signature" beside each file
//   trd-codesign verify [--anchor <public key>] --requirement <requirement> <file>...
//       prints "<file>: <outcome>" for each file; the anchor "maker" is the given key, or the
//       build's maker key. Exits 0 when every file satisfies the requirement, 1 otherwise.
//
// Usage errors exit 2; a key or file that can't be read or written exits 1.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "base/posix_files.h"
#include "platform/codesign/code_signature.h"

namespace {

using namespace trd::platform::codesign;

int Usage() {
  std::cerr << "usage: trd-codesign keygen <key file>\n"
               "       trd-codesign public <key file>\n"
               "       trd-codesign sign --key <key file> --identifier <id> --team <team> "
               "<file>...\n"
               "       trd-codesign verify [--anchor <public key>] --requirement <requirement> "
               "<file>...\n";
  return 2;
}

// "--name value" options, then the files.
bool Options(int argc, char** argv, int from, std::map<std::string, std::string>& options,
             std::vector<std::string>& files) {
  int i = from;
  for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; i += 2) {
    if (i + 1 >= argc || options.count(argv[i])) return false;
    options[argv[i]] = argv[i + 1];
  }
  for (; i < argc; ++i) files.emplace_back(argv[i]);
  return !files.empty();
}

std::optional<SigningKey> LoadKey(const std::string& path) {
  trd::base::UniqueDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string pem;
  if (!fd.Valid() || trd::base::ReadUpTo(fd.Get(), 16384, pem) != 0) {
    std::cerr << path << " can't be read: " << std::strerror(errno) << "\n";
    return std::nullopt;
  }
  std::optional<SigningKey> key = SigningKey::FromPem(pem);
  if (!key) std::cerr << path << " isn't an Ed25519 private key.\n";
  return key;
}

int Keygen(const std::string& path) {
  SigningKey key = SigningKey::Generate();
  std::string pem = key.ToPem();
  trd::base::UniqueDescriptor fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.Valid() ||
      ::write(fd.Get(), pem.data(), pem.size()) != static_cast<ssize_t>(pem.size())) {
    std::cerr << path << " can't be written: " << std::strerror(errno) << "\n";
    return 1;
  }
  std::cout << trd::base::LowerHex(key.Public()) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  std::string verb = argv[1];
  try {
    if (verb == "keygen" && argc == 3) return Keygen(argv[2]);
    if (verb == "public" && argc == 3) {
      std::optional<SigningKey> key = LoadKey(argv[2]);
      if (!key) return 1;
      std::cout << trd::base::LowerHex(key->Public()) << "\n";
      return 0;
    }
    std::map<std::string, std::string> options;
    std::vector<std::string> files;
    if (!Options(argc, argv, 2, options, files)) return Usage();
    if (verb == "sign") {
      if (options.size() != 3 || !options.count("--key") || !options.count("--identifier") ||
          !options.count("--team")) {
        return Usage();
      }
      std::optional<SigningKey> key = LoadKey(options["--key"]);
      if (!key) return 1;
      for (const std::string& file : files) {
        CodeSigning::SignPath(file, *key, options["--identifier"], options["--team"]);
      }
      return 0;
    }
    if (verb == "verify") {
      if (!options.count("--requirement") || options.size() > 2 ||
          (options.size() == 2 && !options.count("--anchor"))) {
        return Usage();
      }
      TrustAnchors anchors = TrustAnchors::Maker();
      if (options.count("--anchor")) {
        std::optional<PublicKey> key = ParsePublicKey(options["--anchor"]);
        if (!key) {
          std::cerr << "An anchor is a public key of 64 lower-case hex digits.\n";
          return 2;
        }
        anchors.keys["maker"] = *key;
      }
      bool all = true;
      for (const std::string& file : files) {
        CodeCheck check = CodeSigning::CheckPath(file, options["--requirement"], anchors);
        std::cout << file << ": " << LogName(check) << "\n";
        all = all && check == CodeCheck::Satisfied;
      }
      return all ? 0 : 1;
    }
  } catch (const std::invalid_argument& e) {
    std::cerr << e.what() << "\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return Usage();
}
