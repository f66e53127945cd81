#include "daemon/support/support_interop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "daemon/host/testing/temp_dir.h"

namespace trd::daemon::support {
namespace {

using host::testing::TempDir;

template <class E>
std::string FailureOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("other failure: ") + e.what();
  }
  return "no failure";
}

std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(SupportInteropTest, OpenFolderNeverThroughAFinalLinkOrADotPiece) {
  TempDir dir;
  std::filesystem::create_directories(dir / "Desktop");
  std::filesystem::create_directory_symlink(dir / "Desktop", dir / "link");
  std::ofstream(dir / "file") << "x";

  EXPECT_TRUE(SupportInterop::OpenFolder(dir / "Desktop/").Valid());
  EXPECT_TRUE(SupportInterop::OpenFolder(dir / "Desktop//").Valid());
  EXPECT_TRUE(SupportInterop::OpenFolder("///").Valid());
  EXPECT_EQ(FailureOf<IoException>([&] { SupportInterop::OpenFolder(dir / "./Desktop"); }),
            "The folder's path has . or .. in it: " + (dir / "./Desktop"));
  EXPECT_EQ(FailureOf<IoException>([&] { SupportInterop::OpenFolder(dir / "Desktop/.."); }),
            "The folder's path has . or .. in it: " + (dir / "Desktop/.."));
  EXPECT_EQ(FailureOf<IoException>([&] { SupportInterop::OpenFolder(dir / "link/"); }),
            "The folder is a link: " + (dir / "link/"));
  EXPECT_EQ(FailureOf<IoException>([&] { SupportInterop::OpenFolder(dir / "file"); }),
            "It isn't a folder: " + (dir / "file"));
  EXPECT_EQ(FailureOf<FolderNotFoundException>([&] { SupportInterop::OpenFolder(dir / "none"); }),
            "The folder doesn't exist: " + (dir / "none"));
  // Links earlier in the path are followed.
  std::filesystem::create_directories(dir / "Desktop/inner");
  EXPECT_TRUE(SupportInterop::OpenFolder(dir / "link/inner").Valid());
}

TEST(SupportInteropTest, CreateInIsExclusiveAndChecksTheEntry) {
  TempDir dir;
  FileDescriptor folder = SupportInterop::OpenFolder(dir.Path());
  FileDescriptor file = SupportInterop::CreateIn(folder, "a.sf");
  ASSERT_TRUE(file.Valid());
  struct stat st {};
  ASSERT_EQ(::stat((dir / "a.sf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_TRUE(SupportInterop::IsEntry(folder, "a.sf", file));
  EXPECT_EQ(fcntl(file.Get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  // A second file under the same name fails and leaves no temporary behind.
  EXPECT_EQ(FailureOf<IoException>([&] { SupportInterop::CreateIn(folder, "a.sf"); }),
            "a.sf is already there.");
  EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"a.sf"});

  // The temporary replaced before the rename: the name then isn't the file that was made.
  std::string seen;
  EXPECT_EQ(FailureOf<IoException>([&] {
              SupportInterop::CreateIn(folder, "b.sf", [&](const std::string& temporary) {
                seen = temporary;
                ASSERT_EQ(::unlinkat(folder.Get(), temporary.c_str(), 0), 0);
                std::ofstream(dir / temporary) << "other";
              });
            }),
            "b.sf was replaced while it was made: the folder changed under it.");
  EXPECT_TRUE(seen.starts_with(".b.sf.") && seen.size() == 12) << seen;
  EXPECT_EQ(Names(dir.Path()), (std::vector<std::string>{"a.sf", "b.sf"}));

  SupportInterop::Remove(folder, "b.sf");
  SupportInterop::Remove(folder, "b.sf");  // gone already: quiet
  EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"a.sf"});
}

TEST(SupportInteropTest, OpenFileOnlyARegularFileNotThroughALink) {
  TempDir dir;
  std::ofstream(dir / "log") << "text";
  std::filesystem::create_symlink(dir / "log", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);

  EXPECT_TRUE(SupportInterop::OpenFile(dir / "log").Valid());
  EXPECT_EQ(FailureOf<IoException>([&] { SupportInterop::OpenFile(dir / "link"); }),
            dir / "link" + " is a link.");
  // A named pipe is refused at once, without waiting for a writer.
  EXPECT_EQ(FailureOf<IoException>([&] { SupportInterop::OpenFile(dir / "pipe"); }),
            dir / "pipe" + " isn't a file.");
  EXPECT_EQ(FailureOf<IoException>([&] { SupportInterop::OpenFile(dir.Path()); }),
            dir.Path() + " isn't a file.");
  try {
    SupportInterop::OpenFile(dir / "none/log");
    ADD_FAILURE();
  } catch (const FileNotFoundException& e) {
    EXPECT_EQ(std::string(e.what()), dir / "none/log" + " isn't there.");
    EXPECT_EQ(e.FileName(), dir / "none/log");
  }
  EXPECT_THROW(SupportInterop::OpenFile(dir / "log/x"), FileNotFoundException);
}

TEST(SupportInteropTest, SystemValuesAndAccounts) {
  TempDir dir;
  platform::sysctl::SysctlSources sources;
  sources.os_release = dir / "os-release";
  sources.dmi_model = dir / "model";
  sources.proc_stat = dir / "stat";
  std::ofstream(sources.dmi_model) << std::string("Mac14,2\0junk", 12) << "\n";
  std::ofstream(sources.os_release) << "VERSION_ID=\"" << std::string(300, '9') << "\"\n";
  EXPECT_EQ(SupportInterop::SysctlText("hw.model", sources), "Mac14,2");
  EXPECT_EQ(SupportInterop::SysctlText("kern.osproductversion", sources), "");
  EXPECT_EQ(SupportInterop::SysctlText("no.such.name", sources), "");
  std::ofstream(sources.dmi_model) << "caf\xC3\n";
  EXPECT_EQ(SupportInterop::SysctlText("hw.model", sources), "caf\xEF\xBF\xBD");
  EXPECT_EQ(SupportInterop::BootTime(sources), std::nullopt);
  std::ofstream(sources.proc_stat) << "btime 1700000000\n";
  EXPECT_EQ(SupportInterop::BootTime(sources),
            SupportInterop::UtcTime(std::chrono::seconds(1700000000)));

  std::optional<PasswordEntry> root = SupportInterop::GetPasswordEntry(0);
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->Name, "root");
  EXPECT_FALSE(root->Home.empty());
  EXPECT_EQ(SupportInterop::GetPasswordEntry(4'000'000'000u), std::nullopt);
}

}  // namespace
}  // namespace trd::daemon::support
