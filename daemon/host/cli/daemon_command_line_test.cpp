#include "daemon/host/cli/daemon_command_line.h"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/host/cli/usage.h"
#include "daemon/host/interop/failure.h"

namespace trd::daemon::host::cli {
namespace {

using Args = std::vector<std::string>;
const std::string kHash(64, 'a');

struct Case {
  Args args;
  ParsedCommand expected;
};

TEST(DaemonCommandLineTest, EveryAcceptedVectorAndItsNeighbours) {
  using enum ParsedCommand;
  const Case cases[] = {
      {{}, RunDaemon},
      {{"status"}, Status},
      {{"STATUS"}, Usage},
      {{"status "}, Usage},
      {{"status", "x"}, Usage},
      {{"enroll"}, Enroll},
      {{"enroll", "--access-key"}, EnrollWithAccessKey},
      {{"enroll", "--access-key-input"}, EnrollWithKeyInput},
      {{"enroll", "--report-outcome"}, EnrollReportingOutcome},
      {{"enroll", "--access-key-input", "--report-outcome"}, EnrollWithKeyInputReportingOutcome},
      {{"enroll", "--report-outcome", "--access-key-input"}, Usage},
      {{"enroll", "--access-key", "--report-outcome"}, Usage},
      {{"enroll", "--access-key=x"}, Usage},
      {{"access-key"}, Usage},
      {{"access-key", "set"}, AccessKeySet},
      {{"access-key", "set", "--access-key-input"}, AccessKeySetWithInput},
      {{"access-key", "set", "--access-key-input", "--if-none"}, AccessKeySetWithInputIfNone},
      {{"access-key", "set", "--access-key-input", "--if-none", "x"}, Usage},
      {{"access-key", "set", "--if-none"}, Usage},
      {{"access-key", "remove"}, AccessKeyRemove},
      {{"access-key", "remove", "--confirmed"}, AccessKeyRemoveConfirmed},
      {{"uninstall"}, Uninstall},
      {{"uninstall", "--follow-update"}, UninstallFollowingUpdate},
      {{"uninstall", "--reset-grants"}, UninstallResettingGrants},
      {{"uninstall", "--follow-update", "--reset-grants"}, Usage},
      {{"support-file"}, SupportFile},
      {{"support-file", "/Users/x/Desktop"}, SupportFile},
      {{"support-file", "Desktop"}, Usage},
      {{"support-file", "/"}, Usage},
      {{"support-file", "/" + std::string(1023, 'a')}, Usage},
      {{"support-file", "/" + std::string(1022, 'a')}, SupportFile},
      {{"keep-installer"}, Usage},
      {{"keep-installer", "/tmp/whatever.txt"}, KeepInstaller},
      {{"keep-installer", "/tmp/a\tb.pkg"}, Usage},
      {{"keep-installer", "/tmp/a\nb.pkg"}, Usage},
      {{"keep-installer",
        "/tmp/a\xc2\x85"
        "b.pkg"},
       Usage},  // U+0085
      {{"keep-installer", "/tmp/\xff.pkg"}, Usage},
      {{"keep-installer", "/tmp/\xc3\xa9.pkg"}, KeepInstaller},
      {{"update", "--version", "1.2.3.4", "--sha256", kHash}, Update},
      {{"update", "--sha256", kHash, "--version", "1.2.3.4"}, Usage},
      {{"update", "--version", "1.2.3", "--sha256", kHash}, Usage},
      {{"update", "--version", "1.2.3.4", "--sha256", std::string(64, 'A')}, Usage},
      {{"update", "--version", "1.2.3.4", "--sha256", kHash, "--x"}, Usage},
      {{"update"}, Usage},
      {{"--help"}, Usage},
      {{"help"}, Usage},
      {{"a", "b", "c", "d", "e"}, Usage},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a.substr(0, 40) + "]";
    ParseResult r = DaemonCommandLine::Parse(c.args);
    EXPECT_EQ(r.command, c.expected) << shown;
    EXPECT_EQ(!r.package_path.empty(), c.expected == ParsedCommand::KeepInstaller) << shown;
    EXPECT_EQ(r.updater_request.has_value(), c.expected == ParsedCommand::Update) << shown;
  }
}

TEST(DaemonCommandLineTest, ValuesAreHandedBack) {
  ParseResult update =
      DaemonCommandLine::Parse(Args{"update", "--version", "2.0.1.7", "--sha256", kHash});
  ASSERT_TRUE(update.updater_request);
  EXPECT_EQ(update.updater_request->Version.ToString(), "2.0.1.7");
  EXPECT_EQ(update.updater_request->Sha256, kHash);
  EXPECT_EQ(DaemonCommandLine::Parse(Args{"keep-installer", "/p.pkg"}).package_path, "/p.pkg");
  EXPECT_EQ(DaemonCommandLine::Parse(Args{"support-file", "/out"}).support_folder, "/out");
  EXPECT_EQ(DaemonCommandLine::Parse(Args{"support-file"}).support_folder, "");
}

TEST(UpdaterCommandLineTest, FormatsWhatItParsesAndOnlyAHashOfTheRightForm) {
  const UpdaterRequest request{AgentVersion(1, 2, 3, 0), std::string(64, 'f')};
  const std::vector<std::string> options = UpdaterCommandLine::FormatOptions(request);
  EXPECT_EQ(options, (Args{"--version", "1.2.3.0", "--sha256", std::string(64, 'f')}));
  EXPECT_EQ(UpdaterCommandLine::TryParseOptions(options), request);
  for (const std::string& hash : {std::string(64, 'F'), std::string(63, 'f')}) {
    EXPECT_THROW(UpdaterCommandLine::FormatOptions({AgentVersion(1, 2, 3, 0), hash}),
                 interop::ArgumentException);
  }
}

TEST(UsageTextTest, IsTheFixedBlock) {
  EXPECT_EQ(kUsageText.size(), 2616u);
  EXPECT_EQ(std::count(kUsageText.begin(), kUsageText.end(), '\n'), 43);
  EXPECT_TRUE(
      kUsageText.starts_with("Usage:\n  (no arguments)  run as the daemon, under launchd\n"));
  EXPECT_TRUE(kUsageText.ends_with("it are removed first - needs sudo\n"));
  // The description column starts at character 19.
  EXPECT_NE(kUsageText.find("\n  status          show the status - needs sudo\n"),
            std::string::npos);
}

}  // namespace
}  // namespace trd::daemon::host::cli
