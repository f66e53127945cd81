// The saved blocks on real files: "local-stop" and "local-close" written whole with the
// directory synced, restored at start, clamped, dropped when expired or of an earlier boot,
// refused when they aren't the daemon's own; the close's lifting by sign-out and Reopen.
#include "daemon/remote/block_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "daemon/host/testing/memory_log.h"
#include "daemon/host/testing/temp_dir.h"
#include "daemon/remote/active_sessions.h"
#include "daemon/remote/testing/session_fakes.h"

namespace trd::daemon::remote {
namespace {

using namespace std::chrono_literals;
using testing::FakeSignIns;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0600) {
  ::unlink(path.c_str());
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

struct Daemon {
  host::testing::TempDir dir;
  std::shared_ptr<host::SocketDirectory> directory =
      host::SocketDirectory::Open(dir / "db", ::getuid());
  std::shared_ptr<host::ManualClock> clock = std::make_shared<host::ManualClock>();
  host::testing::MemoryLoggers loggers;
  std::shared_ptr<FakeSignIns> sign_ins = std::make_shared<FakeSignIns>();
  std::string boot = "boot-1";
  int syncs = 0;

  std::string Path(const std::string& name) const { return directory->PathOf(name); }
  std::shared_ptr<ActiveSessions> Start() {
    auto sync = [this](const host::interop::FileDescriptor& d) {
      ++syncs;
      host::interop::LibSystem::FullSync(d);
    };
    auto logger = loggers.Logger("TovanRemoteDesktop.Core.Sessions.ActiveSessions");
    return std::make_shared<ActiveSessions>(
        clock,
        std::make_shared<StopBlockFile>(directory, "local-stop", StopBlockFile::kMaxLength, sync),
        std::make_shared<StopBlockLog>(logger),
        std::make_shared<CloseBlockFile>(
            directory, [this] { return boot; }, sync),
        std::make_shared<CloseBlockLog>(logger), sign_ins);
  }
  std::string LastLine() const {
    auto lines = loggers.log->Lines();
    return lines.empty() ? "" : lines.back();
  }
};

TEST(RoundTripTextTest, ParsesExactlyItsOwnForm) {
  const UtcTime t = UtcTime(std::chrono::sys_days(std::chrono::year(2026) / 1 / 2)) + 3h + 4min +
                    5s + 678901200ns;
  EXPECT_EQ(RoundTripText(t), "2026-01-02T03:04:05.6789012+00:00");
  EXPECT_EQ(ParseRoundTrip("2026-01-02T03:04:05.6789012+00:00"), t);
  EXPECT_EQ(ParseRoundTrip("2026-01-02T05:04:05.6789012+02:00"), t);
  for (const char* bad : {" 2026-01-02T03:04:05.6789012+00:00", "2026-01-02T03:04:05.678901+00:00",
                          "2026-02-30T03:04:05.6789012+00:00", "2026-01-02 03:04:05.6789012+00:00",
                          "2026-01-02T03:04:05.6789012Z", ""}) {
    EXPECT_FALSE(ParseRoundTrip(bad)) << bad;
  }
}

TEST(StopBlockTest, StopSavesTheBlockWithTheDirectorySynced) {
  Daemon d;
  auto sessions = d.Start();
  sessions->Stop(nullptr);
  EXPECT_EQ(ReadFile(d.Path("local-stop")), RoundTripText(d.clock->UtcNow() + 5min));
  EXPECT_EQ(d.syncs, 1);
  struct stat st {};
  ASSERT_EQ(::stat(d.Path("local-stop").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(d.Path("local-stop.part")));
}

TEST(StopBlockTest, RestoreAtStart) {
  struct Case {
    std::string name;
    std::optional<std::chrono::minutes> ahead;  // none: not an instant
    bool blocks;
    std::chrono::minutes blocked_for;
    int event;
  };
  const Case cases[] = {
      {"two minutes ahead", 2min, true, 2min, 1401},
      {"ten minutes ahead is cut back", 10min, true, 5min, 1401},
      {"past", -1min, false, 0min, 0},
      {"no instant", std::nullopt, true, 5min, 1402},
  };
  for (const Case& c : cases) {
    Daemon d;
    WriteFile(d.Path("local-stop"),
              c.ahead ? RoundTripText(d.clock->UtcNow() + *c.ahead) : "tomorrow");
    auto sessions = d.Start();
    std::optional<UtcTime> until = sessions->StopBlockedUntil();
    EXPECT_EQ(until.has_value(), c.blocks) << c.name;
    if (c.blocks) {
      EXPECT_EQ(*until, d.clock->UtcNow() + c.blocked_for) << c.name;
      EXPECT_EQ(ReadFile(d.Path("local-stop")), RoundTripText(*until)) << c.name;
      EXPECT_EQ(d.loggers.log->Ids().at(0), c.event) << c.name;
    } else {
      EXPECT_FALSE(std::filesystem::exists(d.Path("local-stop"))) << c.name;
      EXPECT_TRUE(d.loggers.log->Ids().empty()) << c.name;
    }
  }
  Daemon d;
  WriteFile(d.Path("local-stop"), RoundTripText(d.clock->UtcNow() + 10min));
  d.Start();
  EXPECT_EQ(d.loggers.log->Lines().at(0),
            "info: TovanRemoteDesktop.Core.Sessions.ActiveSessions[1401] A local Stop from before "
            "the daemon started still blocks new sessions, until " +
                RoundTripText(d.clock->UtcNow() + 5min) + ".");
}

TEST(StopBlockTest, AFileThatIsntTheDaemonsOwnBlocksForFiveMinutes) {
  struct Case {
    std::string name;
    std::function<void(Daemon&)> make;
  };
  const Case cases[] = {
      {"65 bytes", [](Daemon& d) { WriteFile(d.Path("local-stop"), std::string(65, '2')); }},
      {"mode 0644",
       [](Daemon& d) {
         WriteFile(d.Path("local-stop"), RoundTripText(d.clock->UtcNow() + 1min), 0644);
       }},
      {"a link",
       [](Daemon& d) {
         WriteFile(d.Path("target"), RoundTripText(d.clock->UtcNow() + 1min));
         ::symlink(d.Path("target").c_str(), d.Path("local-stop").c_str());
       }},
      {"another owner",
       [](Daemon& d) {
         WriteFile(d.Path("local-stop"), RoundTripText(d.clock->UtcNow() + 1min));
         if (::chown(d.Path("local-stop").c_str(), ::getuid() + 1, -1) != 0) GTEST_SKIP();
       }},
      {"an access control list",
       [](Daemon& d) {
         WriteFile(d.Path("local-stop"), RoundTripText(d.clock->UtcNow() + 1min));
         if (!host::testing::AddNamedUserAcl(d.Path("local-stop"))) GTEST_SKIP();
       }},
  };
  for (const Case& c : cases) {
    Daemon d;
    c.make(d);
    auto sessions = d.Start();
    EXPECT_EQ(sessions->StopBlockedUntil(), d.clock->UtcNow() + 5min) << c.name;
    ASSERT_FALSE(d.loggers.log->Lines().empty()) << c.name;
    EXPECT_EQ(d.loggers.log->Ids().at(0), 1402) << c.name;
    EXPECT_NE(d.loggers.log->Lines().at(0).find("The saved local Stop couldn't be read"),
              std::string::npos);
  }
  // The failure names what is wrong with the file.
  Daemon d;
  WriteFile(d.Path("local-stop"), "x", 0644);
  d.Start();
  EXPECT_NE(d.loggers.log->Lines().at(0).find(d.Path("local-stop") +
                                              " isn't a file of the daemon's alone: a Other of "
                                              "user " +
                                              std::to_string(::getuid()) + ", mode 644"),
            std::string::npos)
      << d.loggers.log->Lines().at(0);
}

TEST(StopBlockTest, ReleaseDeletesTheFileOnlyOnceTheBlockIsOver) {
  Daemon d;
  auto sessions = d.Start();
  sessions->Stop(nullptr);
  sessions->ReleaseSavedBlock();
  EXPECT_TRUE(std::filesystem::exists(d.Path("local-stop")));
  d.clock->Advance(5min);
  sessions->ReleaseSavedBlock();
  EXPECT_FALSE(std::filesystem::exists(d.Path("local-stop")));
  StopBlockFile store(d.directory);
  EXPECT_FALSE(ActiveSessions::SavedBlockHolds(store, d.clock->UtcNow()));
  WriteFile(d.Path("local-stop"), "garbage");
  EXPECT_TRUE(ActiveSessions::SavedBlockHolds(store, d.clock->UtcNow()));
}

TEST(CloseBlockTest, CloseIsSavedForTheBootAndKeepsSessionsOut) {
  Daemon d;
  d.sign_ins->present = {{7, "ACC", ""}};
  auto sessions = d.Start();
  std::vector<SessionEndReason> ends;
  auto registration = sessions->Register(
      "viewer", AllowedOperations::View, [&](SessionEndReason r) { ends.push_back(r); }, false,
      std::nullopt);
  int32_t closed = -1;
  EXPECT_EQ(sessions->Close(
                7, "ACC", [&](int32_t n) { closed = n; }, nullptr),
            CloseOutcome::Closed);
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(ends, std::vector{SessionEndReason::LocalClose});
  EXPECT_EQ(ReadFile(d.Path("local-close")), "boot-1\nv1\n7\nACC\n");
  EXPECT_TRUE(sessions->IsClosedFor(7, "ACC"));
  EXPECT_EQ(sessions->Close(7, "ACC", nullptr, nullptr), CloseOutcome::Ignored);
  // A close in force and a stop block: the close decides.
  sessions->Stop(nullptr);
  std::vector<SessionEndReason> later;
  auto refused = sessions->Register(
      "viewer", AllowedOperations::View, [&](SessionEndReason r) { later.push_back(r); }, false,
      std::nullopt);
  EXPECT_EQ(later, std::vector{SessionEndReason::LocalClose});
  // A restart in the same boot finds it again.
  auto again = d.Start();
  EXPECT_EQ(again->Closed(), (CloseBlock{SignIn{7, "ACC", ""}}));
  EXPECT_EQ(d.LastLine(),
            "info: TovanRemoteDesktop.Core.Sessions.ActiveSessions[901] Remote access closed from "
            "before the daemon started is still off, until that sign-in ends or the Mac restarts.");
}

TEST(CloseBlockTest, ACloseWhoseSignInCantBeReadIsAStop) {
  Daemon d;
  auto sessions = d.Start();
  int32_t stopped = -1;
  EXPECT_EQ(sessions->Close(7, "ACC", nullptr, [&](int32_t n, UtcTime) { stopped = n; }),
            CloseOutcome::StoppedInstead);
  EXPECT_EQ(stopped, 0);
  EXPECT_EQ(d.loggers.log->Ids(), std::vector{904});
  EXPECT_FALSE(sessions->Closed());
  EXPECT_TRUE(sessions->StopBlockedUntil());
}

TEST(CloseBlockTest, RestoreAtStart) {
  struct Case {
    std::string name;
    std::string file;
    std::optional<CloseBlock> block;
    std::optional<std::string> file_after;  // none: deleted
    int event;
  };
  const CloseBlock signed_in{SignIn{7, "ACC", ""}};
  const Case cases[] = {
      {"this boot", "boot-1\nv1\n7\nACC\n", signed_in, "boot-1\nv1\n7\nACC\n", 901},
      {"an earlier boot", "boot-0\nv1\n7\nACC\n", std::nullopt, std::nullopt, 0},
      {"a signed-out sign-in", "boot-1\nv1\n8\nACC\n", std::nullopt, std::nullopt, 0},
      {"no line feed", "boot-1", CloseBlock{}, "boot-1\nv1", 902},
      {"a line feed first", "\nv1\n7\nACC\n", CloseBlock{}, "boot-1\nv1", 902},
      {"a signed session id", "boot-1\nv1\n+7\nACC\n", CloseBlock{}, "boot-1\nv1", 902},
      {"a blank before the id", "boot-1\nv1\n 7\nACC\n", CloseBlock{}, "boot-1\nv1", 902},
      {"an instance", "boot-1\nv1\n7\nACC\nx", CloseBlock{SignIn{7, "ACC", "x"}},
       "boot-1\nv1\n7\nACC\nx", 901},
      {"no sign-in", "boot-1\nv1", CloseBlock{}, "boot-1\nv1", 901},
  };
  for (const Case& c : cases) {
    Daemon d;
    d.sign_ins->present = {{7, "ACC", ""}};
    WriteFile(d.Path("local-close"), c.file);
    auto sessions = d.Start();
    EXPECT_EQ(sessions->Closed(), c.block) << c.name;
    if (c.file_after) {
      EXPECT_EQ(ReadFile(d.Path("local-close")), *c.file_after) << c.name;
    } else {
      EXPECT_FALSE(std::filesystem::exists(d.Path("local-close"))) << c.name;
    }
    if (c.event) {
      EXPECT_EQ(d.loggers.log->Ids(), std::vector{c.event}) << c.name;
    } else {
      EXPECT_TRUE(d.loggers.log->Ids().empty()) << c.name;
    }
  }
}

TEST(CloseBlockTest, LiftedWhenTheSignInEndsOrReopensOnce) {
  Daemon d;
  d.sign_ins->present = {{7, "ACC", ""}};
  auto sessions = d.Start();
  ASSERT_EQ(sessions->Close(7, "ACC", nullptr, nullptr), CloseOutcome::Closed);
  // An unknown presence keeps it.
  d.sign_ins->unreadable = true;
  sessions->RecheckCloseBlock();
  EXPECT_TRUE(sessions->Closed());
  d.sign_ins->unreadable = false;
  // Reopen by another sign-in does nothing; by the same one, once confirmed, lifts it.
  EXPECT_FALSE(sessions->Reopen(8, "ACC", nullptr));
  EXPECT_FALSE(sessions->Reopen(7, "ACC", [] { return false; }));
  EXPECT_TRUE(sessions->Closed());
  EXPECT_TRUE(sessions->Reopen(7, "ACC", [] { return true; }));
  EXPECT_FALSE(sessions->Closed());
  EXPECT_FALSE(std::filesystem::exists(d.Path("local-close")));
  // A new close, and a second Reopen within 5 s: refused without asking.
  ASSERT_EQ(sessions->Close(7, "ACC", nullptr, nullptr), CloseOutcome::Closed);
  bool asked = false;
  EXPECT_FALSE(sessions->Reopen(7, "ACC", [&] { return asked = true; }));
  EXPECT_FALSE(asked);
  d.clock->Advance(5s);
  EXPECT_TRUE(sessions->Reopen(7, "ACC", nullptr));
  // Signing out ends a close.
  ASSERT_EQ(sessions->Close(7, "ACC", nullptr, nullptr), CloseOutcome::Closed);
  d.sign_ins->present.clear();
  d.loggers.log->Clear();
  sessions->RecheckCloseBlock();
  EXPECT_FALSE(sessions->Closed());
  EXPECT_EQ(d.loggers.log->Ids(), std::vector{906});
}

TEST(CloseBlockTest, ACloseThatCantBeSavedIsAStop) {
  Daemon d;
  d.sign_ins->present = {{7, "ACC", ""}};
  auto sessions = d.Start();
  // A folder in the file's place makes the rename fail.
  std::filesystem::create_directory(d.Path("local-close"));
  std::filesystem::create_directory(d.Path("local-close") + "/x");
  EXPECT_EQ(sessions->Close(7, "ACC", nullptr, nullptr), CloseOutcome::StoppedInstead);
  EXPECT_EQ(d.loggers.log->Ids(), std::vector{903});
  EXPECT_FALSE(sessions->Closed());
  EXPECT_TRUE(sessions->StopBlockedUntil());
}

}  // namespace
}  // namespace trd::daemon::remote
