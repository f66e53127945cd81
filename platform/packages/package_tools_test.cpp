// The package tools on real packages, run as root in a private mount namespace: the trusted
// installer certificates, the receipts and the install location are the namespace's own.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/hex_text.h"
#include "base/posix_files.h"
#include "platform/packages/package_archive.h"

extern char** environ;

namespace trd::platform::packages {
namespace {

namespace fs = std::filesystem;

struct Ran {
  int code = -1;
  std::string out;
};

Ran Tool(const std::vector<std::string>& command) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  std::vector<char*> argv;
  for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  Ran ran;
  int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  base::UniqueDescriptor out(fds[0]);
  if (rc != 0) return ran;
  base::ReadUpTo(out.Get(), 1 << 20, ran.out);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ran.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void Write(const fs::path& path, const std::string& text, fs::perms perms = fs::perms(0644)) {
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, perms);
}

constexpr const char* kTeam = "QK7VRX4D2M";
constexpr const char* kCertificates = TRD_INSTALLER_CERTIFICATES_PATH;

class PackageToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root in a private mount namespace";
    dir_ = fs::path("/var/db") / ("package-tools-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "root/App.app/Contents/MacOS");
    fs::create_directories(dir_ / "scripts");
    Write(dir_ / "root/App.app/Contents/MacOS/App", "#!/bin/sh\necho new\n", fs::perms(0755));
    Write(dir_ / "root/App.app/Contents/Info.plist", "<plist/>");
    Write(dir_ / "scripts/postinstall",
          "#!/bin/bash\necho \"postinstall $*\"\necho \"$@\" > " +
              (dir_ / "postinstall-ran").string() + "\n",
          fs::perms(0755));
    key_ = Key("maker.key");
    other_key_ = Key("other.key");
    fs::create_directories(fs::path(kCertificates).parent_path());
    Write(kCertificates, key_public_ + " " + kTeam + " Quenlark Ltd\n");
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
    fs::remove(kCertificates);
  }

  std::string Key(const std::string& name) {
    Ran made = Tool({TRD_CODESIGN_TOOL, "keygen", (dir_ / name).string()});
    EXPECT_EQ(made.code, 0) << made.out;
    if (name == "maker.key") key_public_ = made.out.substr(0, 64);
    return (dir_ / name).string();
  }

  std::string Build(const std::string& name, const std::string& version,
                    const std::optional<std::string>& key) {
    std::vector<std::string> command = {TRD_PKGBUILD_PATH,
                                        "--root",
                                        (dir_ / "root").string(),
                                        "--identifier",
                                        "com.qk.vrx.remote-desktop",
                                        "--version",
                                        version,
                                        "--install-location",
                                        (dir_ / "installed").string(),
                                        "--scripts",
                                        (dir_ / "scripts").string()};
    if (key) {
      command.insert(command.end(), {"--key", *key, "--team", kTeam});
    }
    command.push_back((dir_ / name).string());
    Ran built = Tool(command);
    EXPECT_EQ(built.code, 0) << built.out;
    return (dir_ / name).string();
  }

  fs::path dir_;
  std::string key_, other_key_, key_public_;
};

TEST_F(PackageToolsTest, SignatureCheckAndAssessmentSayWhoSignedIt) {
  const std::string good = Build("good.pkg", "1.2.3", key_);
  const std::string other = Build("other.pkg", "1.2.3", other_key_);
  const std::string unsigned_pkg = Build("unsigned.pkg", "1.2.3", std::nullopt);
  std::string changed = Read(good);
  changed[40] ^= 1;
  Write(dir_ / "changed.pkg", changed);

  Ran check = Tool({TRD_PKGUTIL_PATH, "--check-signature", good});
  EXPECT_EQ(check.code, 0);
  EXPECT_EQ(check.out,
            "Package \"good.pkg\":\n"
            "   Status: signed by a developer certificate issued by Apple for distribution\n"
            "   Certificate Chain:\n"
            "    1. Developer ID Installer: Quenlark Ltd (QK7VRX4D2M)\n"
            "       SHA256 Fingerprint: " +
                key_public_ + "\n");
  Ran assess = Tool({TRD_SPCTL_PATH, "--assess", "--type", "install", "-vv", good});
  EXPECT_EQ(assess.code, 0);
  EXPECT_EQ(assess.out, good +
                            ": accepted\nsource=Notarized Developer ID\n"
                            "origin=Developer ID Installer: Quenlark Ltd (QK7VRX4D2M)\n");

  const struct {
    std::string pkg;
    int code;
    const char* status;
  } refused[] = {
      {other, 0, "   Status: signed by untrusted certificate\n"},
      {unsigned_pkg, 1, "   Status: no signature\n"},
      {(dir_ / "changed.pkg").string(), 1,
       "   Status: package is invalid (checksum did not verify)\n"},
  };
  for (const auto& r : refused) {
    Ran c = Tool({TRD_PKGUTIL_PATH, "--check-signature", r.pkg});
    EXPECT_EQ(c.code, r.code) << r.pkg;
    EXPECT_NE(c.out.find(r.status), std::string::npos) << c.out;
    EXPECT_EQ(c.out.find("Developer ID Installer"), std::string::npos) << c.out;
    Ran a = Tool({TRD_SPCTL_PATH, "--assess", "--type", "install", "-vv", r.pkg});
    EXPECT_EQ(a.code, 3) << r.pkg;
    EXPECT_EQ(a.out, r.pkg + ": rejected\nsource=no usable signature\n");
  }

  // Certificates that anybody but root could have written are no certificates.
  ::chmod(kCertificates, 0666);
  EXPECT_EQ(Tool({TRD_PKGUTIL_PATH, "--check-signature", good}).out.find("for distribution"),
            std::string::npos);
}

TEST_F(PackageToolsTest, ExpandWritesTheDistributionIntoANewFolder) {
  const std::string pkg = Build("good.pkg", "1.4.0+7", key_);
  Ran expanded = Tool({TRD_PKGUTIL_PATH, "--expand", pkg, (dir_ / "x").string()});
  ASSERT_EQ(expanded.code, 0) << expanded.out;
  EXPECT_NE(Read(dir_ / "x/Distribution")
                .find("<product id=\"com.qk.vrx.remote-desktop\" version=\"1.4.0+7\"/>"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(dir_ / "x/Scripts/postinstall"));
  EXPECT_FALSE(fs::exists(dir_ / "x/Payload"));
  // An existing folder is never written into.
  EXPECT_EQ(Tool({TRD_PKGUTIL_PATH, "--expand", pkg, (dir_ / "x").string()}).code, 1);
  EXPECT_EQ(Tool({TRD_PKGUTIL_PATH, "--expand", (dir_ / "scripts/postinstall").string(),
                  (dir_ / "y").string()})
                .code,
            1);
}

TEST_F(PackageToolsTest, InstallerPutsThePayloadInPlaceAndRunsPostinstall) {
  const std::string first = Build("first.pkg", "1.2.3", key_);
  Write(dir_ / "root/App.app/Contents/MacOS/App", "#!/bin/sh\necho newer\n", fs::perms(0755));
  fs::remove(dir_ / "root/App.app/Contents/Info.plist");
  const std::string second = Build("second.pkg", "1.2.4", key_);

  Ran installed = Tool({TRD_INSTALLER_PATH, "-pkg", first, "-target", "/"});
  ASSERT_EQ(installed.code, 0) << installed.out;
  EXPECT_NE(installed.out.find("installer: The install was successful.\n"), std::string::npos);
  EXPECT_NE(
      installed.out.find("postinstall " + first + " " + (dir_ / "installed").string() + " / /"),
      std::string::npos)
      << installed.out;
  EXPECT_EQ(Read(dir_ / "installed/App.app/Contents/MacOS/App"), "#!/bin/sh\necho new\n");
  EXPECT_EQ(fs::status(dir_ / "installed/App.app/Contents/MacOS/App").permissions(),
            fs::perms(0755));
  EXPECT_NE(Read(std::string(TRD_RECEIPTS_PATH) + "/com.qk.vrx.remote-desktop.receipt")
                .find("version=1.2.3\n"),
            std::string::npos);

  // The next version replaces the item whole: nothing of the old one stays.
  ASSERT_EQ(Tool({TRD_INSTALLER_PATH, "-pkg", second, "-target", "/"}).code, 0);
  EXPECT_EQ(Read(dir_ / "installed/App.app/Contents/MacOS/App"), "#!/bin/sh\necho newer\n");
  EXPECT_FALSE(fs::exists(dir_ / "installed/App.app/Contents/Info.plist"));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir_ / "installed")) {
    left.push_back(entry.path().filename());
  }
  EXPECT_EQ(left, std::vector<std::string>{"App.app"});

  // Only a trusted signature installs; the installed item stays as it was.
  for (const std::string& refused :
       {Build("other.pkg", "1.2.5", other_key_), Build("unsigned.pkg", "1.2.5", std::nullopt)}) {
    Ran r = Tool({TRD_INSTALLER_PATH, "-pkg", refused, "-target", "/"});
    EXPECT_EQ(r.code, 1) << refused;
    EXPECT_NE(r.out.find("installer: The install failed"), std::string::npos) << r.out;
  }
  EXPECT_EQ(Read(dir_ / "installed/App.app/Contents/MacOS/App"), "#!/bin/sh\necho newer\n");

  // A failing postinstall fails the install.
  Write(dir_ / "scripts/postinstall", "#!/bin/bash\nexit 7\n", fs::perms(0755));
  Ran failing =
      Tool({TRD_INSTALLER_PATH, "-pkg", Build("failing.pkg", "1.2.6", key_), "-target", "/"});
  EXPECT_EQ(failing.code, 1);
  EXPECT_NE(failing.out.find("the postinstall script exited 7"), std::string::npos) << failing.out;

  EXPECT_EQ(Tool({TRD_PKGUTIL_PATH, "--forget", "com.qk.vrx.remote-desktop"}).code, 0);
  EXPECT_EQ(Tool({TRD_PKGUTIL_PATH, "--forget", "com.qk.vrx.remote-desktop"}).code, 1);
}

TEST_F(PackageToolsTest, DittoCopiesATreeWithItsModesAndLinks) {
  fs::create_symlink("/etc/passwd", dir_ / "root/App.app/Contents/outside");
  fs::create_directory(dir_ / "root/App.app/Contents/Empty");
  fs::permissions(dir_ / "root/App.app/Contents/Empty", fs::perms(0700));
  Ran copied = Tool({TRD_DITTO_PATH, "--noacl", "--noqtn", (dir_ / "root/App.app").string(),
                     (dir_ / "copy.app").string()});
  ASSERT_EQ(copied.code, 0) << copied.out;
  EXPECT_EQ(Read(dir_ / "copy.app/Contents/MacOS/App"), "#!/bin/sh\necho new\n");
  EXPECT_EQ(fs::status(dir_ / "copy.app/Contents/MacOS/App").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(dir_ / "copy.app/Contents/Empty").permissions(), fs::perms(0700));
  EXPECT_EQ(fs::read_symlink(dir_ / "copy.app/Contents/outside"), "/etc/passwd");
  // An existing copy is refused, and a source that is a link is never followed.
  EXPECT_EQ(Tool({TRD_DITTO_PATH, "--noacl", "--noqtn", (dir_ / "root/App.app").string(),
                  (dir_ / "copy.app").string()})
                .code,
            1);
  fs::create_symlink(dir_ / "root/App.app", dir_ / "link.app");
  EXPECT_EQ(Tool({TRD_DITTO_PATH, "--noacl", "--noqtn", (dir_ / "link.app").string(),
                  (dir_ / "copy2.app").string()})
                .code,
            1);
}

// Without the maker's key in the build nothing is the maker's: a bundle signed by any key of a
// test's is refused, as is one without a main program.
TEST_F(PackageToolsTest, TheBundleCheckNeedsTheMakersSignature) {
  const fs::path bundle = dir_ / "root/App.app";
  Write(bundle / "Contents/Info.plist",
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleExecutable</key>"
        "<string>App</string></dict></plist>");
  ASSERT_EQ(Tool({TRD_CODESIGN_TOOL, "sign", "--key", key_, "--identifier", "com.example.app",
                  "--team", kTeam, (bundle / "Contents/MacOS/App").string()})
                .code,
            0);
  const std::string requirement =
      "=anchor maker and identifier \"com.example.app\" and team \"" + std::string(kTeam) + "\"";
  Ran checked = Tool({TRD_CODESIGN_VERIFY_PATH, "--verify", "--strict", "-R", requirement, bundle});
  EXPECT_EQ(checked.code, 1);
  EXPECT_EQ(checked.out.rfind(bundle.string() + ": ", 0), 0u) << checked.out;
  fs::remove(bundle / "Contents/Info.plist");
  EXPECT_EQ(
      Tool({TRD_CODESIGN_VERIFY_PATH, "--verify", "--strict", "-R", requirement, bundle}).code, 1);
  EXPECT_EQ(Tool({TRD_CODESIGN_VERIFY_PATH, "--verify", bundle}).code, 2);
}

}  // namespace
}  // namespace trd::platform::packages
