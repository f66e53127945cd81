// A folder standing for "/Applications" in tests: a tmpfs of the test process's own mount
// namespace (when the test runs as root and its binary registers `PrivateMounts`), root's with
// mode 0775, and apps made in it with an Info.plist naming their bundle identifier.
#pragma once

#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace trd::daemon::update::testing {

// Moves the test process into a mount namespace of its own, once, while it has one thread: a
// test binary's environment calls it at its set-up.
class PrivateMounts : public ::testing::Environment {
 public:
  void SetUp() override {
    Private() = ::getuid() == 0 && ::unshare(CLONE_NEWNS) == 0 &&
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  }
  static bool& Private() {
    static bool in_private = false;
    return in_private;
  }
};

class ApplicationsFolder {
 public:
  ApplicationsFolder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "trd-applications-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    base_ = pattern;
    // A tmpfs of this process's own namespace, so nothing stays behind on the machine.
    private_ =
        PrivateMounts::Private() && ::mount("tmpfs", base_.c_str(), "tmpfs", 0, "mode=0755") == 0;
    path_ = base_ + "/Applications";
    std::filesystem::create_directory(path_);
    ::chmod(path_.c_str(), 0775);
  }
  ~ApplicationsFolder() {
    if (private_) ::umount2(base_.c_str(), MNT_DETACH);
    std::error_code ignored;
    std::filesystem::remove_all(base_, ignored);
  }

  const std::string& Path() const { return path_; }
  // Whether the folder is a tmpfs of the test's own namespace (the test runs as root).
  bool Private() const { return private_; }

  // An app bundle "<name>" whose Info.plist names `identifier`.
  void MakeApp(const std::string& name, const std::string& identifier) const {
    const std::string contents = path_ + "/" + name + "/Contents";
    std::filesystem::create_directories(contents);
    std::ofstream(contents + "/Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n<dict>\n"
           "\t<key>CFBundleName</key>\n\t<string>Tovan Endpoint</string>\n"
           "\t<key>CFBundleIdentifier</key>\n\t<string>"
        << identifier
        << "</string>\n"
           "\t<key>LSUIElement</key>\n\t<true/>\n"
           "</dict>\n</plist>\n";
  }
  void Remove(const std::string& name) const { std::filesystem::remove_all(path_ + "/" + name); }

 private:
  std::string base_;
  std::string path_;
  bool private_ = false;
};

}  // namespace trd::daemon::update::testing
