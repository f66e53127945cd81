#include "daemon/support/testing/support_file_reading.h"

#include <fcntl.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "daemon/support/sealed_box.h"

extern char** environ;

namespace trd::daemon::support::testing {

namespace {

std::vector<uint8_t> KeyLine(const std::string& prefix) {
  std::ifstream in(TRD_SUPPORT_TEST_KEY);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with(prefix)) continue;
    std::vector<uint8_t> key;
    const std::string hex = line.substr(prefix.size());
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      key.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return key;
  }
  std::abort();
}

// The archive's entries as JSON: names in order, each with its text, time and method.
constexpr char kReadZip[] = R"(
import json, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
out = []
for i in z.infolist():
    out.append({"name": i.filename, "text": z.read(i).decode("utf-8"),
                "time": list(i.date_time), "method": i.compress_type})
print(json.dumps(out))
)";

}  // namespace

const std::string& BindTestSodium() {
  // The copy the library was loaded from is removed when the test program ends, so no run
  // leaves a folder in the temp folder.
  struct Folder {
    std::string path;
    ~Folder() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  };
  static const Folder folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "trd-sodium-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    std::filesystem::copy_file(TRD_SODIUM_SHARED,
                               pattern + "/" + std::string(SodiumLibrary::kFile));
    SodiumLibrary::LoadOnlyFromTheInstall(pattern);
    return Folder{pattern};
  }();
  return folder.path;
}

std::vector<uint8_t> TestPublicKey() { return KeyLine("public "); }
std::vector<uint8_t> TestSecretKey() { return KeyLine("secret "); }

std::optional<std::vector<uint8_t>> OpenSealed(std::span<const uint8_t> sealed,
                                               std::span<const uint8_t> secret_key) {
  if (sodium_init() < 0) return std::nullopt;
  std::vector<uint8_t> public_key(crypto_box_PUBLICKEYBYTES);
  crypto_scalarmult_base(public_key.data(), secret_key.data());
  constexpr size_t kPiece = SealedBlocks::kBlockBytes + crypto_box_SEALBYTES;
  std::vector<uint8_t> plain;
  for (size_t offset = 0; offset < sealed.size(); offset += kPiece) {
    const size_t n = std::min(kPiece, sealed.size() - offset);
    if (n < crypto_box_SEALBYTES + 1) return std::nullopt;
    std::vector<uint8_t> block(n - crypto_box_SEALBYTES);
    if (crypto_box_seal_open(block.data(), sealed.data() + offset, n, public_key.data(),
                             secret_key.data()) != 0) {
      return std::nullopt;
    }
    plain.insert(plain.end(), block.begin(), block.end());
  }
  return plain;
}

std::optional<std::vector<uint8_t>> OpenSealed(std::span<const uint8_t> sealed) {
  return OpenSealed(sealed, TestSecretKey());
}

CommandResult RunCommand(const std::vector<std::string>& argv, const std::string& input) {
  int out[2], in[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(in[0]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(in[1]);
    return {};
  }
  if (!input.empty()) (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  CommandResult result;
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) result.Output.append(buffer, n);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

ReadArchive ReadZip(std::span<const uint8_t> archive) {
  ReadArchive read;
  std::string path = (std::filesystem::temp_directory_path() / "trd-zip-XXXXXX").string();
  const int fd = ::mkstemp(path.data());
  if (fd < 0) std::abort();
  (void)!::write(fd, archive.data(), archive.size());
  ::close(fd);
  read.UnzipTestPassed = RunCommand({"/usr/bin/unzip", "-tq", path}).Status == 0;
  CommandResult listed = RunCommand({"/usr/bin/python3", "-c", kReadZip, path});
  std::filesystem::remove(path);
  if (listed.Status != 0) {
    read.Failure = "python3 couldn't read the archive";
    return read;
  }
  const boost::json::value parsed = boost::json::parse(listed.Output);
  for (const boost::json::value& v : parsed.as_array()) {
    const boost::json::object& o = v.as_object();
    const std::string name(o.at("name").as_string());
    ZipEntry e;
    e.Text = std::string(o.at("text").as_string());
    const boost::json::array& t = o.at("time").as_array();
    e.Year = static_cast<int>(t[0].as_int64());
    e.Month = static_cast<int>(t[1].as_int64());
    e.Day = static_cast<int>(t[2].as_int64());
    e.Hour = static_cast<int>(t[3].as_int64());
    e.Minute = static_cast<int>(t[4].as_int64());
    e.Second = static_cast<int>(t[5].as_int64());
    e.CompressType = static_cast<int>(o.at("method").as_int64());
    read.Names.push_back(name);
    read.Entries[name] = std::move(e);
  }
  return read;
}

}  // namespace trd::daemon::support::testing
