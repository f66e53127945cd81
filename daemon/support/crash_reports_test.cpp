#include "daemon/support/crash_reports.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "daemon/host/interop/failure.h"
#include "daemon/host/testing/temp_dir.h"

namespace trd::daemon::support {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

namespace pb = ::tovanremotedesktop::ipc::v1;

const UtcTime kNow = sys_days(2025y / February / 14) + 12h;

CrashReportFile Report(std::string name, UtcTime modified) {
  return CrashReportFile{"/r/" + name, modified, 0};
}

TEST(MacCrashReportsTest, NamesOfReports) {
  for (const char* name : {"TovanRemoteDesktop-2025-01-31-101112.ips",
                           "TovanRemoteDesktopIndicator-x.crash", "TovanRemoteDesktop.ips"}) {
    EXPECT_TRUE(MacCrashReports::IsReport(name)) << name;
  }
  for (const char* name : {"tovanremotedesktop-x.ips", "TovanRemoteDesktop.crash.txt",
                           "TovanRemoteDesktop-x.IPS", "Other-x.ips", "TovanRemoteDeskto.ips"}) {
    EXPECT_FALSE(MacCrashReports::IsReport(name)) << name;
  }
}

TEST(MacCrashReportsTest, TheWindowIsFourteenDaysBackAndAnHourAhead) {
  const std::pair<UtcTime, bool> cases[] = {
      {kNow - days(13), true},  {kNow - days(14), true}, {kNow - days(14) - 1s, false},
      {kNow - days(15), false}, {kNow + 59min, true},    {kNow + 1h, true},
      {kNow + 61min, false},    {UtcTime::min(), false},
  };
  for (const auto& [time, recent] : cases) {
    EXPECT_EQ(MacCrashReports::Recent(Report("TovanRemoteDesktop-a.ips", time), kNow), recent);
  }
  EXPECT_FALSE(MacCrashReports::Recent(Report("Other-a.ips", kNow), kNow));
}

TEST(MacCrashReportsTest, ChooseTheTwentyNewestAndCountThemAll) {
  std::vector<CrashReportFile> reports;
  for (int i = 0; i < 25; ++i) {
    reports.push_back(Report("TovanRemoteDesktop-" + std::to_string(i) + ".ips", kNow - hours(i)));
  }
  reports.push_back(Report("TovanRemoteDesktopHelper-old.crash", kNow - days(20)));
  reports.push_back(Report("TovanRemoteDesktopIndicator-new.crash", kNow + 30min));
  reports.push_back(Report("TovanRemoteDesktopHelper-tie.ips", kNow + 30min));
  const std::vector<CrashReportFile> chosen = MacCrashReports::Choose(reports, kNow);
  ASSERT_EQ(chosen.size(), 20u);
  EXPECT_EQ(chosen[0].Path, "/r/TovanRemoteDesktopIndicator-new.crash");
  EXPECT_EQ(chosen[1].Path, "/r/TovanRemoteDesktopHelper-tie.ips");  // ties keep their order
  EXPECT_EQ(chosen[2].Path, "/r/TovanRemoteDesktop-0.ips");
  EXPECT_EQ(chosen[19].Path, "/r/TovanRemoteDesktop-17.ips");

  EXPECT_EQ(MacCrashReports::Summarize(reports, kNow),
            (CrashSummary{27, "TovanRemoteDesktopIndicator", kNow + 30min, false}));
  EXPECT_EQ(MacCrashReports::Summarize({reports.begin() + 25, reports.begin() + 26}, kNow),
            CrashSummary{});
}

TEST(MacCrashReportsTest, EntryNamesByPositionProcessAndExtension) {
  EXPECT_EQ(MacCrashReports::ProcessOf("TovanRemoteDesktopHelper-2025-01-31-101112.ips"),
            "TovanRemoteDesktopHelper");
  EXPECT_EQ(MacCrashReports::ProcessOf("TovanRemoteDesktop_7.crash"), "TovanRemoteDesktop");
  EXPECT_EQ(MacCrashReports::EntryName(0, "/x/TovanRemoteDesktop_7.crash"),
            "crashes/01-tovanremotedesktop.crash");
  EXPECT_EQ(MacCrashReports::EntryName(0, "/x/TovanRemoteDesktopHelper-2025-01-31-101112.ips"),
            "crashes/01-tovanremotedesktophelper.ips");
  EXPECT_TRUE(MacCrashReports::EntryName(9, "TovanRemoteDesktop.ips").starts_with("crashes/10-"));
  EXPECT_THROW(MacCrashReports::EntryName(-1, "TovanRemoteDesktop.ips"),
               host::interop::ArgumentOutOfRangeException);
}

TEST(CrashSummaryTest, StatusFields) {
  pb::StatusResponse none;
  CrashSummary::WriteTo(none, std::nullopt);
  EXPECT_FALSE(none.crash_reports_counted());

  pb::StatusResponse empty;
  CrashSummary::WriteTo(empty, CrashSummary{});
  EXPECT_TRUE(empty.crash_reports_counted());
  EXPECT_EQ(empty.crash_reports(), 0u);
  EXPECT_EQ(empty.latest_crash_process(), "");
  EXPECT_EQ(empty.latest_crash_unix_seconds(), 0);

  pb::StatusResponse some;
  CrashSummary::WriteTo(some, CrashSummary{3, "TovanRemoteDesktop", kNow + 400ms, true});
  EXPECT_TRUE(some.crash_reports_counted());
  EXPECT_TRUE(some.crash_reports_incomplete());
  EXPECT_EQ(some.crash_reports(), 3u);
  EXPECT_EQ(some.latest_crash_process(), "TovanRemoteDesktop");
  EXPECT_EQ(some.latest_crash_unix_seconds(),
            duration_cast<seconds>(kNow.time_since_epoch()).count());
}

// Report folders under a users folder of the test's own; the accounts are bare user ids.
class CrashFoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to other accounts";
    users_ = dir_ / "Users";
    fs::create_directories(users_);
  }
  std::string Home(const std::string& name, uid_t owner) {
    const std::string home = users_ + "/" + name;
    fs::create_directories(home + "/Library/Logs/DiagnosticReports");
    for (const std::string& p : {home, home + "/Library", home + "/Library/Logs",
                                 home + "/Library/Logs/DiagnosticReports"}) {
      EXPECT_EQ(::chown(p.c_str(), owner, owner), 0);
    }
    return home + "/Library/Logs/DiagnosticReports";
  }
  static std::string Put(const std::string& folder, const std::string& name, uid_t owner) {
    const std::string path = folder + "/" + name;
    std::ofstream(path) << "report of " << name;
    EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
    return path;
  }
  static std::vector<std::string> Paths(const CrashReportListing& listing) {
    std::vector<std::string> paths;
    for (const CrashReportFile& f : listing.Files) paths.push_back(f.Path);
    std::sort(paths.begin(), paths.end());
    return paths;
  }

  host::testing::TempDir dir_;
  std::string users_;
};

TEST_F(CrashFoldersTest, FoldersOfEveryHomeAndTheInvokers) {
  Home("bea", 1001);
  Home("ann", 1000);
  fs::create_directory_symlink(users_ + "/ann", users_ + "/link");
  std::ofstream(users_ + "/file") << "x";
  const std::string outside = dir_ / "elsewhere";
  const std::vector<std::string> folders =
      SupportSystem::CrashFolders(SupportInvoker{1000, 1000, users_ + "/ann"}, users_);
  EXPECT_EQ(folders, (std::vector<std::string>{"/Library/Logs/DiagnosticReports",
                                               users_ + "/ann/Library/Logs/DiagnosticReports",
                                               users_ + "/bea/Library/Logs/DiagnosticReports"}));
  EXPECT_EQ(SupportSystem::CrashFolders(SupportInvoker{1002, 1002, outside}, dir_ / "none"),
            (std::vector<std::string>{"/Library/Logs/DiagnosticReports",
                                      outside + "/Library/Logs/DiagnosticReports"}));
}

TEST_F(CrashFoldersTest, ReportsOfTheAccountOrRootWithOneLinkAndNoLinkOnTheWay) {
  const std::string ann = Home("ann", 1000);
  const std::string kept = Put(ann, "TovanRemoteDesktop-a.ips", 1000);
  const std::string roots = Put(ann, "TovanRemoteDesktopHelper-b.crash", 0);
  Put(ann, "TovanRemoteDesktop-other.ips", 1001);  // another account's file
  Put(ann, "Unrelated-c.ips", 1000);
  Put(ann, "tovanremotedesktop-d.ips", 1000);
  fs::create_directory(ann + "/TovanRemoteDesktop-dir.ips");
  // A link to a file only root may read, made in the account's own folder.
  const std::string secret = dir_ / "secret";
  std::ofstream(secret) << "root only";
  ::chmod(secret.c_str(), 0600);
  ASSERT_EQ(::link(secret.c_str(), (ann + "/TovanRemoteDesktop-hard.ips").c_str()), 0);
  fs::create_symlink(secret, ann + "/TovanRemoteDesktop-soft.ips");

  // A home whose Library is a link is skipped whole.
  const std::string bea = Home("bea", 1001);
  Put(bea, "TovanRemoteDesktop-e.ips", 1001);
  fs::rename(users_ + "/bea/Library", users_ + "/bea/RealLibrary");
  fs::create_directory_symlink(users_ + "/bea/RealLibrary", users_ + "/bea/Library");
  EXPECT_TRUE(SupportSystem::ThroughALink(bea));
  EXPECT_FALSE(SupportSystem::ThroughALink(ann));

  const CrashReportListing listing =
      SupportSystem::CrashReportFiles({ann, bea, dir_ / "none"}, 1000);
  EXPECT_EQ(Paths(listing), (std::vector<std::string>{kept, roots}));
  EXPECT_FALSE(listing.Truncated);
  for (const CrashReportFile& f : listing.Files) {
    EXPECT_EQ(f.AllowedOwner, 1000u);
    EXPECT_LT(fs::file_time_type::clock::to_sys(fs::last_write_time(f.Path)) - f.Modified, 1s);
  }
}

TEST_F(CrashFoldersTest, EachFolderIsCutAtTheLimitAndLinksCountTowardIt) {
  const std::string ann = Home("ann", 1000);
  const std::string bea = Home("bea", 1001);
  for (int i = 0; i < 1001; ++i) Put(ann, "TovanRemoteDesktop-" + std::to_string(i) + ".ips", 0);
  Put(bea, "TovanRemoteDesktop-x.ips", 1001);
  const CrashReportListing listing = SupportSystem::CrashReportFiles({ann, bea}, 1000);
  EXPECT_TRUE(listing.Truncated);
  EXPECT_EQ(listing.Files.size(), 1001u);  // 1000 of the first folder, and the second's
  EXPECT_EQ(listing.Files.back().Path, bea + "/TovanRemoteDesktop-x.ips");
  EXPECT_EQ(SupportSystem::CrashReportFiles({ann}, std::nullopt).Files.size(), 1001u);

  const std::string cal = Home("cal", 1002);
  fs::create_symlink(dir_ / "nowhere", cal + "/TovanRemoteDesktop-link.ips");
  Put(cal, "TovanRemoteDesktop-real.ips", 1002);
  const CrashReportListing one = SupportSystem::CrashReportFiles({cal}, 1);
  // The link is counted though not listed: with a limit of one the folder holds more.
  EXPECT_LE(one.Files.size(), 1u);
  EXPECT_TRUE(one.Truncated);
}

}  // namespace
}  // namespace trd::daemon::support
