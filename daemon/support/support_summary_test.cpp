#include "daemon/support/support_summary.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "daemon/host/agent_version.h"
#include "daemon/host/testing/temp_dir.h"

namespace trd::daemon::support {
namespace {

using namespace std::chrono;

TEST(SupportSummaryTest, TheNineAlignedLines) {
  MacSupportSummary s;
  s.Collected = sys_days(2025y / January / 31) + 10h + 11min + 12s + 700ms;
  s.AgentVersion = "1.2.3.4";
  s.ProductVersion = "15.2";
  s.Build = "24C101";
  s.Model = "Mac14,2";
  s.Architecture = "Arm64";
  s.AgentArchitecture = "Arm64";
  s.TimeZone = "Europe/Berlin";
  s.UtcOffset = 1h;
  s.Uptime = days(3) + 4h + 5min + 6s;
  EXPECT_EQ(s.Format(),
            "Collected:       2025-01-31T10:11:12Z\n"
            "Agent version:   1.2.3.4\n"
            "macOS:           15.2\n"
            "Build:           24C101\n"
            "Model:           Mac14,2\n"
            "Architecture:    Arm64\n"
            "Agent built for: Arm64\n"
            "Time zone:       Europe/Berlin (UTC+01:00)\n"
            "Uptime:          3d 04:05:06\n");
  std::string line;
  SupportSummary::Line(line, "Model", "");
  EXPECT_EQ(line, "Model:" + std::string(11, ' ') + "unknown\n");
}

TEST(SupportSummaryTest, ZoneOffsetsAndUptimes) {
  const std::pair<seconds, std::string> zones[] = {
      {0s, "UTC (UTC+00:00)"},
      {1h, "UTC (UTC+01:00)"},
      {5h + 30min, "UTC (UTC+05:30)"},
      {-(3h + 30min), "UTC (UTC-03:30)"},
  };
  for (const auto& [offset, text] : zones) {
    EXPECT_EQ(SupportSummary::TimeZoneText("UTC", offset), text) << offset.count();
  }
  const std::pair<seconds, std::string> uptimes[] = {
      {0s, "0d 00:00:00"},
      {59s, "0d 00:00:59"},
      {36h, "1d 12:00:00"},
      {days(400) + 23h + 59min + 59s, "400d 23:59:59"},
  };
  for (const auto& [uptime, text] : uptimes) {
    EXPECT_EQ(SupportSummary::UptimeText(uptime), text) << uptime.count();
  }
}

TEST(SupportSummaryTest, TheMachinesOwnFactsAndABootTimeAfterTheCollection) {
  host::testing::TempDir dir;
  platform::sysctl::SysctlSources sources;
  sources.os_release = dir / "os-release";
  sources.dmi_model = dir / "none";
  sources.proc_stat = dir / "stat";
  std::ofstream(sources.os_release) << "VERSION_ID=\"12\"\n";
  const UtcTime collected = sys_days(2026y / May / 1);
  std::ofstream(sources.proc_stat)
      << "btime " << duration_cast<seconds>(collected.time_since_epoch()).count() + 1 << "\n";
  const MacSupportSummary s = SupportSystem::Summary(collected, sources);
  EXPECT_EQ(s.Collected, collected);
  EXPECT_EQ(s.AgentVersion, host::AgentVersion::Of().ToString());
  EXPECT_EQ(s.ProductVersion, "12");
  EXPECT_FALSE(s.Build.empty());  // the kernel's release
  EXPECT_EQ(s.Model, "");
  EXPECT_EQ(s.Architecture, SupportSystem::BuildArchitecture());
  EXPECT_EQ(s.AgentArchitecture, s.Architecture);
  EXPECT_FALSE(s.TimeZone.empty());
  EXPECT_EQ(s.Uptime, 0s);
  EXPECT_NE(s.Format().find("Model:           unknown\n"), std::string::npos);

  std::ofstream(sources.proc_stat)
      << "btime " << duration_cast<seconds>(collected.time_since_epoch()).count() - 3661 << "\n";
  EXPECT_EQ(SupportSystem::Summary(collected, sources).Uptime, 3661s);
}

TEST(SupportInvokerTest, OnlyAPlainSudoAccountWithAHome) {
  struct Case {
    std::optional<std::string> uid, gid;
    std::optional<SupportInvoker> invoker;
  };
  const SupportInvoker ann{501, 20, "/Users/ann"};
  const Case cases[] = {
      {"501", "20", ann},           {std::nullopt, "20", std::nullopt},
      {"0", "0", std::nullopt},     {"-1", "20", std::nullopt},
      {" 501", "20", std::nullopt}, {"501x", "20", std::nullopt},
      {"+501", "20", std::nullopt}, {"501", std::nullopt, std::nullopt},
      {"501", "2O", std::nullopt},  {"4294967296", "20", std::nullopt},
      {"502", "20", std::nullopt},  // no home folder in the database
      {"503", "20", std::nullopt},  // no entry at all
  };
  const std::map<uint32_t, PasswordEntry> accounts = {{501, {501, 20, "ann", "/Users/ann"}},
                                                      {502, {502, 20, "nohome", ""}}};
  for (const Case& c : cases) {
    auto environment = [&](const char* name) {
      return std::string_view(name) == "SUDO_UID" ? c.uid : c.gid;
    };
    auto lookup = [&](uint32_t uid) -> std::optional<PasswordEntry> {
      auto it = accounts.find(uid);
      if (it == accounts.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(SupportSystem::Invoker(environment, lookup), c.invoker)
        << c.uid.value_or("-") << " " << c.gid.value_or("-");
  }
}

}  // namespace
}  // namespace trd::daemon::support
