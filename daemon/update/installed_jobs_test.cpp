#include "daemon/update/installed_jobs.h"

#include <gtest/gtest.h>

#include <set>

#include "daemon/host/interop/failure.h"
#include "platform/packages/process_list.h"

namespace trd::daemon::update {
namespace {

const std::string kLoginWindow = platform::packages::kLoginWindowPath;

TEST(InstalledJobsTest, ReadsLoginWindowLinesOfTheProcessList) {
  const std::string listing = "  88    0 " + kLoginWindow + "\n" +  // leading and inner runs
                              "   1    0 /sbin/launchd\n" + "501 501 " + kLoginWindow +
                              " --extra\n" +  // the command must be the path exactly
                              "-5 501 " + kLoginWindow + "\n" + "77 +1 " + kLoginWindow + "\n" +
                              "\n  \n" + "90\t501\t" + kLoginWindow + "\n" + "91 502 " +
                              kLoginWindow;
  EXPECT_EQ(InstalledJobs::ParseLoginWindows(listing),
            (std::vector<InstalledJobs::LoginWindow>{{88, 0}, {91, 502}}));
}

// A runner that answers from a script and keeps what it was asked.
struct ScriptedTools {
  std::string ps_output;
  std::set<std::string> loaded;   // print succeeds for these targets
  std::set<std::string> refused;  // kickstart fails for these
  bool ps_fails = false;
  std::vector<std::string> calls;
  ToolRunner Runner() {
    return [this](const std::string& path, const std::vector<std::string>& args) {
      std::string call = path;
      for (const auto& a : args) call += " " + a;
      calls.push_back(call);
      if (path == "ps") return ps_fails ? ToolOutput{1, ""} : ToolOutput{0, ps_output};
      if (args[0] == "print")
        return loaded.contains(args[1]) ? ToolOutput{0, "{}"} : ToolOutput{113, ""};
      if (args[0] == "kickstart")
        return refused.contains(args[2]) ? ToolOutput{1, ""} : ToolOutput{0, ""};
      if (args[0] == "bootstrap")
        return refused.contains(args[1]) ? ToolOutput{5, ""} : ToolOutput{0, ""};
      return ToolOutput{};
    };
  }
};

TEST(InstalledJobsTest, RestartsTheLoadedIndicatorOfEveryAcceptedUserOnce) {
  ScriptedTools tools;
  tools.ps_output = "10 0 " + kLoginWindow + "\n11 501 " + kLoginWindow + "\n12 501 " +
                    kLoginWindow + "\n13 502 " + kLoginWindow + "\n14 503 " + kLoginWindow +
                    "\n15 504 " + kLoginWindow + "\n";
  const std::string job = "/com.qk.vrx.remote-desktop.indicator";
  tools.loaded = {"gui/501" + job, "gui/502" + job, "gui/504" + job, "gui/0" + job};
  tools.refused = {"gui/502" + job};
  InstalledJobs jobs(tools.Runner(), {"launchctl", "ps"});
  auto results = jobs.RestartIndicators([](uint32_t uid) { return uid != 504; });
  EXPECT_EQ(results,
            (InstalledJobs::JobResults{{"gui/501" + job, true}, {"gui/502" + job, false}}));
  EXPECT_EQ(
      std::count(tools.calls.begin(), tools.calls.end(), "launchctl kickstart -k gui/501" + job),
      1);
  EXPECT_EQ(std::count(tools.calls.begin(), tools.calls.end(), "launchctl print gui/503" + job), 1);
  for (const auto& call : tools.calls) EXPECT_EQ(call.find("gui/0/"), std::string::npos) << call;

  tools.ps_fails = true;
  EXPECT_TRUE(jobs.RestartIndicators([](uint32_t) { return true; }).empty());
  EXPECT_THROW(jobs.RestartIndicators(nullptr), host::interop::ArgumentException);
}

TEST(InstalledJobsTest, BootstrapsOnlyTheJobsAnInstallLeftUnloaded) {
  ScriptedTools tools;
  // Login windows of nobody signed in (user 0) at 88 and 90; 89 is a user's.
  tools.ps_output =
      "  88   0   " + kLoginWindow + "\n89 501 " + kLoginWindow + "\n90 0 " + kLoginWindow + "\n";
  const std::string agent = "/com.qk.vrx.remote-desktop.agent";
  tools.loaded = {"loginwindow/90" + agent};
  tools.refused = {"loginwindow/88"};
  InstalledJobs jobs(tools.Runner(), {"launchctl", "ps"});
  EXPECT_EQ(jobs.LoginWindowDomains(),
            (std::vector<std::string>{"loginwindow/88", "loginwindow/90"}));
  EXPECT_EQ(jobs.StartWhatIsNotLoaded(),
            (InstalledJobs::JobResults{{"system/com.qk.vrx.remote-desktop.daemon", true},
                                       {"loginwindow/88" + agent, false}}));
  EXPECT_NE(std::find(tools.calls.begin(), tools.calls.end(),
                      "launchctl bootstrap system "
                      "/Library/LaunchDaemons/com.qk.vrx.remote-desktop.daemon.plist"),
            tools.calls.end());
  EXPECT_NE(std::find(tools.calls.begin(), tools.calls.end(),
                      "launchctl bootstrap loginwindow/88 "
                      "/Library/LaunchAgents/com.qk.vrx.remote-desktop.agent.plist"),
            tools.calls.end());

  // The daemon loaded and no login window of user 0: nothing to start.
  tools.loaded = {"system/com.qk.vrx.remote-desktop.daemon"};
  tools.ps_output = "89 501 " + kLoginWindow + "\n";
  EXPECT_TRUE(jobs.StartWhatIsNotLoaded().empty());
}

}  // namespace
}  // namespace trd::daemon::update
