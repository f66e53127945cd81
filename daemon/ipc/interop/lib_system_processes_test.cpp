#include "daemon/ipc/interop/lib_system_processes.h"

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace trd::daemon::ipc::interop {
namespace {

TEST(LibSystemProcesses, SpawnWaitAndFootprint) {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  ASSERT_EQ(LibSystemProcesses::SpawnAttributesInit(&attributes), 0);
  ASSERT_EQ(LibSystemProcesses::FileActionsInit(&actions), 0);
  ASSERT_EQ(LibSystemProcesses::FileActionsAddOpen(&actions, 1, "/dev/null", O_WRONLY, 0), 0);
  ASSERT_EQ(LibSystemProcesses::FileActionsAddChangeDirectory(&actions, "/"), 0);
  char arg0[] = "/bin/sh", arg1[] = "-c", arg2[] = "test \"$(pwd)\" = / && sleep 0.2";
  char* argv[] = {arg0, arg1, arg2, nullptr};
  char* envp[] = {nullptr};
  pid_t pid = 0;
  ASSERT_EQ(LibSystemProcesses::Spawn(&pid, "/bin/sh", &actions, &attributes, argv, envp), 0);
  Footprint live = LibSystemProcesses::TryReadFootprint(pid);
  EXPECT_TRUE(live.ok);
  EXPECT_GT(live.footprint_bytes, 0u);
  EXPECT_GE(live.lifetime_max_bytes, live.footprint_bytes);
  siginfo_t info{};
  ASSERT_EQ(LibSystemProcesses::WaitId(P_PID, pid, &info, WEXITED | WNOWAIT), 0);
  // An exited process not yet reaped has no memory figures.
  EXPECT_FALSE(LibSystemProcesses::TryReadFootprint(pid).ok);
  int status = -1;
  EXPECT_EQ(LibSystemProcesses::WaitProcess(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  Footprint gone = LibSystemProcesses::TryReadFootprint(pid);
  EXPECT_FALSE(gone.ok);
  EXPECT_EQ(gone.footprint_bytes, 0u);
  EXPECT_EQ(LibSystemProcesses::FileActionsDestroy(&actions), 0);
  EXPECT_EQ(LibSystemProcesses::SpawnAttributesDestroy(&attributes), 0);
  EXPECT_EQ(LibSystemProcesses::Kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(LibSystemTerminal, EchoOffThenRestore) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  std::optional<termios> saved = LibSystemTerminal::Read(slave);
  ASSERT_TRUE(saved);
  const bool had_echo = (saved->c_lflag & ECHO) != 0;
  ASSERT_TRUE(LibSystemTerminal::Apply(slave, *saved, false));
  EXPECT_EQ(LibSystemTerminal::Read(slave)->c_lflag & ECHO, 0u);
  EXPECT_EQ((saved->c_lflag & ECHO) != 0, had_echo);  // the saved copy is untouched
  ASSERT_TRUE(LibSystemTerminal::Restore(slave, *saved));
  EXPECT_EQ(LibSystemTerminal::Read(slave)->c_lflag, saved->c_lflag);
  EXPECT_FALSE(LibSystemTerminal::Read(master + 1000));
  ::close(master);
  ::close(slave);
}

TEST(Responsibility, AbsentHere) {
  EXPECT_FALSE(Responsibility::SetDisclaim());
  EXPECT_FALSE(Responsibility::SetDisclaim());
}

}  // namespace
}  // namespace trd::daemon::ipc::interop
