// The updates folder, its small files and its lock, on real files and across processes.
#include "daemon/update/update_folder.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/test_wait.h"
#include "daemon/host/interop/failure.h"
#include "daemon/host/testing/temp_dir.h"
#include "daemon/update/installed_bundle.h"
#include "daemon/update/small_file.h"
#include "daemon/update/update_record.h"

extern char** environ;

namespace trd::daemon::update {
namespace {

namespace fs = std::filesystem;
using host::interop::ArgumentException;
using host::interop::IoException;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

uint32_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class UpdateFolderTest : public ::testing::Test {
 protected:
  UpdateFolderTest()
      : directory_(host::SocketDirectory::Open(dir_ / "db", ::getuid())),
        folder_(std::make_shared<UpdateFolder>(directory_, UpdateFolder::kMaxPackageBytes)) {
    folder_->EnsureFolder();
  }
  std::string In(std::string_view name) const { return folder_->PathOf(name); }

  host::testing::TempDir dir_;
  std::shared_ptr<host::SocketDirectory> directory_;
  std::shared_ptr<UpdateFolder> folder_;
};

// ---- small files ----

TEST_F(UpdateFolderTest, SmallFilesAreWrittenWholeAndReadAsLinesOrNotAtAll) {
  const std::string path = In("small");
  WriteFile(path + ".part", "left over by a crash");
  SmallFile::WriteWhole(path, "one\n");
  EXPECT_EQ(ReadFile(path), "one\n");
  EXPECT_FALSE(fs::exists(path + ".part"));
  EXPECT_EQ(ModeOf(path), 0600u);

  using Lines = std::vector<std::string>;
  const struct {
    std::string bytes;
    std::optional<Lines> lines;
  } cases[] = {
      {"a\nb\n", Lines{"a", "b"}},
      {"a\r\nb\rc", Lines{"a", "b", "c"}},
      {"\xEF\xBB\xBF"
       "a\n",
       Lines{"a"}},
      {"a\n\n", Lines{"a", ""}},
      {"", Lines{}},
      {std::string(1024, 'x'), Lines{std::string(1024, 'x')}},
      {std::string(1025, 'x'), std::nullopt},
      {"\xFF\n", std::nullopt},
  };
  for (const auto& c : cases) {
    WriteFile(path, c.bytes);
    EXPECT_EQ(SmallFile::ReadLines(path), c.lines) << c.bytes.size() << " bytes";
  }
  // Only a plain file counts: not a link to one, not a pipe, not a missing one.
  fs::create_symlink(path, In("link"));
  EXPECT_EQ(SmallFile::ReadLines(In("link")), std::nullopt);
  ASSERT_EQ(::mkfifo(In("pipe").c_str(), 0600), 0);
  EXPECT_EQ(SmallFile::ReadLines(In("pipe")), std::nullopt);
  EXPECT_EQ(SmallFile::ReadLines(In("missing")), std::nullopt);
}

// ---- the update record, its mark and the device id ----

UpdateRecord RecordOf(pb::UpdateOutcome outcome, const std::string& finished) {
  return UpdateRecord{outcome, host::AgentVersion(1, 4, 0, 7), *FinishedTime::TryParse(finished)};
}

TEST_F(UpdateFolderTest, TheRecordIsThreeExactLines) {
  UpdateRecordFile records(folder_);
  EXPECT_EQ(records.TryRead(), std::nullopt);
  const UpdateRecord record =
      RecordOf(pb::UPDATE_OUTCOME_ROLLED_BACK, "2026-03-01T22:15:09.1234567-05:00");
  records.Write(record);
  EXPECT_EQ(ReadFile(In("last-update")),
            "RolledBack\n1.4.0.7\n2026-03-01T22:15:09.1234567-05:00\n");
  EXPECT_EQ(ModeOf(In("last-update")), 0600u);
  EXPECT_EQ(records.TryRead(), record);
  // The same instant written with another offset is the same record.
  EXPECT_EQ(RecordOf(pb::UPDATE_OUTCOME_ROLLED_BACK, "2026-03-02T03:15:09.1234567+00:00"), record);
  EXPECT_EQ(FinishedTime::Of(record.FinishedAt.Utc(), std::chrono::minutes(0)).Format(),
            "2026-03-02T03:15:09.1234567+00:00");

  // Anything but three lines that parse exactly reads as no record.
  const std::string good = "Installed\n1.4.0.7\n2026-03-01T22:15:09.1234567+01:00\n";
  for (const std::string& bytes : std::vector<std::string>{
           good + "\n",                                                 // an empty fourth line
           "installed\n1.4.0.7\n2026-03-01T22:15:09.1234567+01:00\n",   // the outcome's case
           "Installed\n1.4.0\n2026-03-01T22:15:09.1234567+01:00\n",     // a three-part version
           "Installed\n1.4.0.7\n2026-03-01T22:15:09.123456+01:00\n",    // six fraction digits
           "Installed\n1.4.0.7\n2026-03-01T22:15:09.1234567 +01:00\n",  // white space
           "Installed\n1.4.0.7\n2026-02-30T22:15:09.1234567+01:00\n",   // no such day
           "Installed\n1.4.0.7\n2026-03-01T22:15:09.1234567+14:01\n",   // offset out of range
           "Installed\n1.4.0.7\n2026-03-01T22:15:09.1234567Z\n",        // no offset
           good + std::string(1025 - good.size(), ' '),                 // over 1024 bytes
       }) {
    WriteFile(In("last-update"), bytes);
    EXPECT_EQ(records.TryRead(), std::nullopt) << bytes;
  }
  WriteFile(In("last-update"), good);
  EXPECT_TRUE(records.TryRead());
  EXPECT_THROW(UpdateRecord{}.Format(), ArgumentException);
}

TEST_F(UpdateFolderTest, TheMarkIsKeptInMemoryWhenItCantBeSaved) {
  UpdateRecordFile records(folder_);
  EXPECT_EQ(records.ReadRecorded(), std::nullopt);
  WriteFile(In("last-update.recorded"), "two\nlines\n");
  EXPECT_EQ(records.ReadRecorded(), std::nullopt);
  EXPECT_TRUE(records.SaveRecorded("2026-03-01T22:15:09.1234567+01:00"));
  EXPECT_EQ(ReadFile(In("last-update.recorded")), "2026-03-01T22:15:09.1234567+01:00\n");
  EXPECT_EQ(ModeOf(In("last-update.recorded")), 0600u);
  EXPECT_EQ(UpdateRecordFile(folder_).ReadRecorded(), "2026-03-01T22:15:09.1234567+01:00");

  // A folder in the mark's place makes the save fail; the mark stays in memory.
  fs::remove(In("last-update.recorded"));
  fs::create_directory(In("last-update.recorded"));
  EXPECT_FALSE(records.SaveRecorded("later"));
  EXPECT_EQ(records.ReadRecorded(), "later");
  EXPECT_EQ(UpdateRecordFile(folder_).ReadRecorded(), std::nullopt);
  EXPECT_THROW(records.SaveRecorded(""), ArgumentException);
}

TEST_F(UpdateFolderTest, TheDeviceIdIsMadeOnceAndRemadeWhenInvalid) {
  UpdateSettingsFile settings(folder_);
  const std::string id = settings.DeviceId();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(ReadFile(In("device-id")), id + "\n");
  EXPECT_EQ(ModeOf(In("device-id")), 0600u);
  EXPECT_EQ(UpdateSettingsFile(folder_).DeviceId(), id);

  for (const std::string& bad : std::vector<std::string>{
           "0123456789ABCDEF0123456789abcdef\n", id + "\n" + id + "\n", id.substr(1) + "\n", ""}) {
    WriteFile(In("device-id"), bad);
    const std::string fresh = settings.DeviceId();
    EXPECT_NE(fresh, id);
    EXPECT_EQ(ReadFile(In("device-id")), fresh + "\n");
  }
}

// ---- the lock, across processes ----

// A run of the lock probe (testing/lock_probe.cpp), which keeps what it took until its input
// ends.
class Probe {
 public:
  Probe(const std::string& db, const std::string& mode, int handed = -1) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (handed >= 0) posix_spawn_file_actions_adddup2(&actions, handed, 3);
    const std::string program = TRD_UPDATE_LOCK_PROBE;
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(db.c_str()),
                    const_cast<char*>(mode.c_str()), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  ~Probe() { End(); }

  // Its one line of answer.
  std::string Answer() {
    std::string line;
    char c;
    const auto deadline = std::chrono::steady_clock::now() + base::testing::kGenerous;
    while (base::testing::WaitReadable(output_, deadline) && ::read(output_, &c, 1) == 1 &&
           c != '\n') {
      line += c;
    }
    return line;
  }
  // Ends it, and with it whatever it holds.
  void End() {
    if (pid_ < 0) return;
    ::close(input_);
    ::close(output_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
};

TEST_F(UpdateFolderTest, TheLockKeepsASecondProcessOutUntilItsHolderLetsGo) {
  std::optional<UpdateLock> lock = folder_->TryLock();
  ASSERT_TRUE(lock);
  EXPECT_EQ(ModeOf(In("updater.lock")), 0600u);
  EXPECT_EQ(ReadFile(In("updater.lock")), "");
  {
    Probe other(directory_->Path(), "try");
    EXPECT_EQ(other.Answer(), "refused");
  }
  lock.reset();
  EXPECT_FALSE(folder_->UpdaterRunning());
  Probe other(directory_->Path(), "try");
  EXPECT_EQ(other.Answer(), "held");
  EXPECT_TRUE(folder_->UpdaterRunning());
  EXPECT_FALSE(folder_->TryLock());
  other.End();
  EXPECT_TRUE(folder_->TryLock());
}

TEST_F(UpdateFolderTest, AnAdoptedLockLivesOnANewDescriptorAndKeepsOthersOut) {
  {
    Probe without(directory_->Path(), "adopt");  // no descriptor 3 at all
    EXPECT_EQ(without.Answer(), "refused");
  }
  {
    WriteFile(In("other"), "");
    host::interop::Opened other = host::interop::LibSystem::Open(In("other"), O_RDWR | O_CLOEXEC);
    Probe another_file(directory_->Path(), "adopt", other.fd.Get());
    EXPECT_EQ(another_file.Answer(), "refused");
  }
  {
    // The lock file itself, but opened anew: it doesn't hold the lock the test holds.
    std::optional<UpdateLock> lock = folder_->TryLock();
    host::interop::Opened reopened =
        host::interop::LibSystem::Open(In("updater.lock"), O_RDWR | O_CLOEXEC);
    Probe not_the_holder(directory_->Path(), "adopt", reopened.fd.Get());
    EXPECT_EQ(not_the_holder.Answer(), "refused");
  }
  std::optional<UpdateLock> lock = folder_->TryLock();
  ASSERT_TRUE(lock);
  Probe updater(directory_->Path(), "adopt", lock->Descriptor().Get());
  const std::string answer = updater.Answer();
  EXPECT_TRUE(answer.starts_with("adopted ")) << answer;
  EXPECT_NE(answer.find("cloexec=1 fd3=closed"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("adopted 3 "), std::string::npos) << answer;
  // The parent lets its own descriptor go; the adopted one still holds the lock.
  lock.reset();
  EXPECT_TRUE(folder_->UpdaterRunning());
  updater.End();
  EXPECT_FALSE(folder_->UpdaterRunning());
}

TEST_F(UpdateFolderTest, HoldingUpdatesForAnUninstall) {
  std::optional<UpdatesHold> nothing = UpdateFolder::HoldUpdates(dir_ / "no-daemon-dir");
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->Lock);
  if (::getuid() == 0) {
    std::optional<UpdateLock> update = folder_->TryLock();
    EXPECT_FALSE(UpdateFolder::HoldUpdates(directory_->Path()));
    update.reset();
    std::optional<UpdatesHold> held = UpdateFolder::HoldUpdates(directory_->Path());
    ASSERT_TRUE(held);
    EXPECT_TRUE(held->Lock);
    EXPECT_TRUE(folder_->UpdaterRunning());
  }
}

// ---- the package files ----

TEST_F(UpdateFolderTest, KeepingTheInstalledPackage) {
  UpdateFolder small(directory_, 1000);
  const auto fails = [&](const std::string& pkg) -> std::string {
    try {
      small.KeepInstalled(pkg);
    } catch (const IoException& e) {
      EXPECT_FALSE(fs::exists(In("installed.part")));
      return e.what();
    }
    return "kept";
  };
  WriteFile(In("installed.pkg"), "the old one");
  WriteFile(dir_ / "empty.pkg", "");
  WriteFile(dir_ / "over.pkg", std::string(1001, 'o'));
  fs::create_symlink(dir_ / "over.pkg", dir_ / "link.pkg");
  EXPECT_EQ(fails(dir_ / "empty.pkg"), "It is empty.");
  EXPECT_EQ(fails(dir_ / "over.pkg"), "It is 1001 bytes, more than an installer can be.");
  EXPECT_EQ(fails(dir_ / "link.pkg"), "open failed: errno 40.");  // ELOOP: a link isn't opened
  EXPECT_EQ(fails(dir_ / "missing.pkg"), "open failed: errno 2.");
  EXPECT_EQ(ReadFile(In("installed.pkg")), "the old one");
  try {
    small.KeepInstalled("relative/path.pkg");
    FAIL();
  } catch (const ArgumentException& e) {
    EXPECT_STREQ(e.what(), "The pkg is a full path.");
    EXPECT_EQ(e.ParamName(), "pkg");
  }

  WriteFile(dir_ / "exact.pkg", std::string(1000, 'e'));
  EXPECT_EQ(fails(dir_ / "exact.pkg"), "kept");
  EXPECT_EQ(ReadFile(In("installed.pkg")), std::string(1000, 'e'));
  EXPECT_FALSE(fs::exists(In("installed.part")));
}

TEST_F(UpdateFolderTest, FinishLeavesThePackageOfTheVersionThatRuns) {
  UpdateFiles files(folder_);
  const struct {
    pb::UpdateOutcome outcome;
    std::vector<std::string> before;  // of incoming, installed, previous
    std::string installed_after;      // "" when none
  } cases[] = {
      // The new package's postinstall kept itself: that one stays.
      {pb::UPDATE_OUTCOME_INSTALLED, {"incoming", "installed", "previous"}, "installed"},
      {pb::UPDATE_OUTCOME_INSTALLED, {"incoming", "previous"}, "incoming"},
      {pb::UPDATE_OUTCOME_ROLLED_BACK, {"incoming", "installed", "previous"}, "previous"},
      {pb::UPDATE_OUTCOME_ROLLED_BACK, {"incoming"}, ""},
      {pb::UPDATE_OUTCOME_FAILED, {"incoming", "previous"}, "previous"},
      {pb::UPDATE_OUTCOME_FAILED, {"incoming", "installed", "previous"}, "installed"},
      {pb::UPDATE_OUTCOME_UNSPECIFIED, {"previous"}, "previous"},
  };
  for (const auto& c : cases) {
    for (const char* name : {"incoming.pkg", "installed.pkg", "previous.pkg"}) fs::remove(In(name));
    for (const std::string& which : c.before) WriteFile(In(which + ".pkg"), which);
    files.Finish(c.outcome);
    SCOPED_TRACE(::testing::Message() << c.outcome << " " << c.installed_after);
    EXPECT_FALSE(fs::exists(In("incoming.pkg")));
    EXPECT_FALSE(fs::exists(In("previous.pkg")));
    EXPECT_EQ(fs::exists(In("installed.pkg")) ? ReadFile(In("installed.pkg")) : "",
              c.installed_after);
  }

  // Setting the installed one aside, and opening a package.
  WriteFile(In("installed.pkg"), "kept");
  std::optional<PkgFile> previous = files.SetAsideInstalled();
  ASSERT_TRUE(previous);
  EXPECT_EQ(previous->Length(), 4);
  EXPECT_FALSE(fs::exists(In("installed.pkg")));
  EXPECT_FALSE(files.OpenIncoming());
  ASSERT_EQ(::mkfifo(In("incoming.pkg").c_str(), 0600), 0);
  try {
    files.OpenIncoming();
    FAIL();
  } catch (const IoException& e) {
    EXPECT_EQ(std::string(e.what()), In("incoming.pkg") + " isn't a file.");
  }
}

TEST_F(UpdateFolderTest, AnExecutableRunsFromTheInstalledBundleThroughLinksToo) {
  const std::string bundle = dir_ / "Installed.app";
  fs::create_directories(bundle + "/Contents/MacOS");
  fs::create_directory_symlink(bundle, dir_ / "Link.app");
  fs::create_directories(dir_ / "Other.app/Contents/MacOS");
  EXPECT_EQ(InstalledBundle::BundleOf("/a/b/Contents/MacOS/TovanRemoteDesktop"),
            "/a/b/Contents/MacOS/../..");
  EXPECT_TRUE(InstalledBundle::RunsFrom(bundle + "/Contents/MacOS/TovanRemoteDesktop", bundle));
  EXPECT_TRUE(
      InstalledBundle::RunsFrom(dir_ / "Link.app/Contents/MacOS/TovanRemoteDesktop", bundle));
  EXPECT_FALSE(
      InstalledBundle::RunsFrom(dir_ / "Other.app/Contents/MacOS/TovanRemoteDesktop", bundle));
  EXPECT_FALSE(InstalledBundle::RunsFrom(std::nullopt, bundle));
  EXPECT_FALSE(InstalledBundle::RunsFrom(bundle + "/Contents/MacOS/TovanRemoteDesktop",
                                         dir_ / "Missing.app"));
}

}  // namespace
}  // namespace trd::daemon::update
