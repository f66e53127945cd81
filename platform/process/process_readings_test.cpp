#include "platform/process/process_readings.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/test_wait.h"

namespace trd::platform::process {
namespace {

TEST(ProcessTextTest, IdLines) {
  constexpr std::string_view kStatus =
      "Name:\tagent\nUmask:\t0022\nUid:\t501\t0\t0\t0\nGid:\t20\t20\t20\t20\n";
  EXPECT_EQ(ProcessText::Ids(kStatus, "Uid:"), (IdPair{501, 0}));
  EXPECT_EQ(ProcessText::Ids(kStatus, "Gid:"), (IdPair{20, 20}));
  struct Case {
    std::string_view status;
    const char* why;
  } bad[] = {
      {"Name:\tagent\n", "no Uid line"},        {"Uid:\t501\n", "one id only"},
      {"Uid:\t501\tx\t0\t0\n", "not a number"}, {"Uid:\t501\t4294967296\t0\t0\n", "out of range"},
      {"XUid:\t1\t1\n", "a longer key"},
  };
  for (const Case& c : bad) EXPECT_EQ(ProcessText::Ids(c.status, "Uid:"), std::nullopt) << c.why;
}

TEST(ProcessTextTest, StartTimeIsCountedAfterTheLastParenthesis) {
  // Field 22 (the start time) is 8123; the name holds spaces and a ") (" of its own.
  constexpr std::string_view kStat =
      "4242 (a) (b c) S 1 4242 4242 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 8123 1000 100 "
      "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
  EXPECT_EQ(ProcessText::StartTime(kStat), 8123u);
  EXPECT_EQ(ProcessText::StartTime("4242 (a) S 1 2 3"), std::nullopt) << "cut short";
  EXPECT_EQ(ProcessText::StartTime("4242 (a)"), std::nullopt) << "nothing after the name";
  EXPECT_EQ(ProcessText::StartTime("4242 a S 1"), std::nullopt) << "no name";
}

TEST(ProcessTextTest, AuditIds) {
  EXPECT_EQ(ProcessText::AuditId("4294967295"), kAuditIdUnset);
  EXPECT_EQ(ProcessText::AuditId("501\n"), 501u);
  EXPECT_EQ(ProcessText::AuditId(""), std::nullopt);
  EXPECT_EQ(ProcessText::AuditId("-1"), std::nullopt);
  EXPECT_EQ(ProcessText::AuditId("12 13"), std::nullopt);
}

TEST(ProcessTextTest, FootprintInBytes) {
  EXPECT_EQ(ProcessText::Footprint("Name:\tx\nVmHWM:\t    2048 kB\nVmRSS:\t    1024 kB\n"),
            (MemoryFootprint{1024 * 1024, 2048 * 1024}));
  // A zombie's status has no memory lines.
  EXPECT_EQ(ProcessText::Footprint("Name:\tx\nState:\tZ (zombie)\n"), std::nullopt);
}

TEST(ProcessTextTest, TracerPid) {
  EXPECT_EQ(ProcessText::TracerPid("Name:\tx\nTracerPid:\t0\nUid:\t0\t0\t0\t0\n"), 0);
  EXPECT_EQ(ProcessText::TracerPid("TracerPid:\t4711\n"), 4711);
  EXPECT_EQ(ProcessText::TracerPid("Name:\tx\n"), std::nullopt);
}

TEST(ProcessTextTest, MappingLines) {
  constexpr std::string_view kMaps =
      "55b58b980000-55b58b9a4000 r-xp 00004000 fe:00 247476                     /usr/bin/grep\n"
      "7ffd1a000000-7ffd1a002000 r-xp 00000000 00:00 0                          [vdso]\n"
      "7f0e13600000-7f0e13601000 rw-p 00000000 00:00 0 \n"
      "7f0e137ed000-7f0e13943000 r-xp 00026000 103:1f 332835   /home/a b/lib x.so (deleted)\n";
  auto maps = ProcessText::Mappings(kMaps);
  ASSERT_TRUE(maps);
  ASSERT_EQ(maps->size(), 4u);
  EXPECT_EQ((*maps)[0], (ProcessMapping{0x55b58b980000, 0x55b58b9a4000, true, 0xfe, 0, 247476,
                                        "/usr/bin/grep"}));
  EXPECT_EQ((*maps)[0].RangeName(), "55b58b980000-55b58b9a4000");
  EXPECT_EQ((*maps)[1].path, "[vdso]");
  EXPECT_FALSE((*maps)[2].executable);
  EXPECT_EQ((*maps)[2].path, "");
  EXPECT_EQ((*maps)[3].device_major, 0x103u);
  EXPECT_EQ((*maps)[3].device_minor, 0x1fu);
  EXPECT_EQ((*maps)[3].path, "/home/a b/lib x.so (deleted)");
  for (std::string_view bad :
       {"55b5-55b6 r-xp 0 fe:00\n", "55b5 r-xp 0 fe:00 1 /x\n", "55b5-55b6 r-x 0 fe:00 1 /x\n",
        "55b5-55b6 r-xp 0 fe00 1 /x\n", "55b5-zz r-xp 0 fe:00 1 /x\n"}) {
    EXPECT_EQ(ProcessText::Mappings(bad), std::nullopt) << bad;
  }
}

// Starts `program` (one that sleeps) and waits until it sleeps: posix_spawn returns while the
// new program's exec may still be mapping its file.
pid_t Spawn(const char* program, const char* argument) {
  pid_t pid = -1;
  char* argv[] = {const_cast<char*>(program), const_cast<char*>(argument), nullptr};
  char* envp[] = {nullptr};
  if (::posix_spawn(&pid, program, nullptr, nullptr, argv, envp) != 0) return -1;
  const bool asleep = base::testing::WaitUntil([pid] {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    in >> number;
    return number == SYS_clock_nanosleep || number == SYS_nanosleep;
  });
  return asleep ? pid : -1;
}

TEST(ProcessTextTest, DescriptorInfo) {
  EXPECT_EQ(ProcessText::Descriptor("pos:\t0\nflags:\t02000002\nmnt_id:\t8\nino:\t40321\n"),
            (DescriptorInfo{02000002, FileIdentity{8, 40321}}));
  for (const char* bad : {"pos:\t0\nflags:\t02000002\nmnt_id:\t8\n",  // no inode
                          "flags:\t0900\nmnt_id:\t8\nino:\t1\n",      // not octal
                          "flags:\t02\nmnt_id:\t-1\nino:\t1\n"}) {
    EXPECT_EQ(ProcessText::Descriptor(bad), std::nullopt) << bad;
  }
}

TEST(ProcessReadingsTest, FactsOfThisProcess) {
  EXPECT_EQ(ProcessReadings::EffectiveUserId(::getpid()), ::geteuid());
  std::optional<MemoryFootprint> memory = ProcessReadings::Footprint(::getpid());
  ASSERT_TRUE(memory);
  EXPECT_GT(memory->resident_bytes, 0u);
  EXPECT_GE(memory->peak_resident_bytes, memory->resident_bytes);
  EXPECT_EQ(ProcessReadings::SelfExecutable(),
            std::filesystem::canonical("/proc/self/exe").string());
  // The kernel's session is the one this process inherited, or none where it keeps none.
  std::optional<int32_t> session = ProcessReadings::KernelAuditSession(::getpid());
  if (session) {
    EXPECT_NE(static_cast<uint32_t>(*session), kAuditIdUnset);
  }
}

TEST(ProcessReadingsTest, StartTimeOfLiveZombieAndEndedProcesses) {
  auto mine = ProcessReadings::StartTime(::getpid());
  ASSERT_TRUE(mine);
  EXPECT_GT(*mine, 0u);

  pid_t child = ::fork();
  if (child == 0) _exit(0);
  // A zombie still has a start time.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, child, &info, WEXITED | WNOWAIT), 0);
  EXPECT_TRUE(ProcessReadings::StartTime(child));
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_FALSE(ProcessReadings::StartTime(child));
  EXPECT_FALSE(ProcessReadings::StartTime(0));
}

TEST(ProcessReadingsTest, AnotherProcessAndOneThatIsGone) {
  pid_t child = Spawn("/bin/sleep", "30");
  ASSERT_GT(child, 0);
  EXPECT_EQ(ProcessReadings::Executable(child), std::filesystem::canonical("/bin/sleep").string());
  EXPECT_EQ(ProcessReadings::EffectiveUserId(child), ::geteuid());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  int error = 0;
  EXPECT_EQ(ProcessReadings::EffectiveUserId(child, &error), std::nullopt);
  EXPECT_EQ(error, ESRCH);
  EXPECT_EQ(ProcessReadings::Executable(child), std::nullopt);
  EXPECT_EQ(ProcessReadings::Footprint(child), std::nullopt);
}

TEST(ProcessEntryTest, AnOpenEntryStaysWithItsProcess) {
  pid_t child = Spawn("/bin/sleep", "30");
  ASSERT_GT(child, 0);
  ProcessEntry entry = ProcessEntry::Open(child);
  ASSERT_TRUE(entry.Valid());
  std::string stat;
  ASSERT_EQ(entry.Read("stat", stat), 0);
  EXPECT_EQ(ProcessText::StartTime(stat), ProcessReadings::StartTime(child));
  // Its executable is the file it runs, and every mapping it executes is listed.
  base::UniqueDescriptor exe;
  ASSERT_EQ(entry.OpenFile("exe", exe), 0);
  struct stat opened {
  }, on_disk{};
  ASSERT_EQ(::fstat(exe.Get(), &opened), 0);
  ASSERT_EQ(::stat("/bin/sleep", &on_disk), 0);
  EXPECT_EQ(opened.st_ino, on_disk.st_ino);
  std::string target, maps;
  ASSERT_EQ(entry.ReadLink("exe", target), 0);
  EXPECT_EQ(target, std::filesystem::canonical("/bin/sleep").string());
  ASSERT_EQ(entry.Read("maps", maps), 0);
  auto mappings = ProcessText::Mappings(maps);
  ASSERT_TRUE(mappings);
  bool runs_its_file = false;
  for (const ProcessMapping& m : *mappings)
    runs_its_file |= m.executable && m.inode == on_disk.st_ino;
  EXPECT_TRUE(runs_its_file);
  EXPECT_EQ(entry.Read("maps", maps, 16), EFBIG);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Reaped: the entry reads nothing more, whoever gets the pid next.
  EXPECT_EQ(entry.Read("stat", stat), ESRCH);

  exe.Reset();
  EXPECT_EQ(entry.OpenFile("exe", exe), ESRCH);

  int error = 0;
  EXPECT_FALSE(ProcessEntry::Open(child, &error).Valid());
  EXPECT_EQ(error, ESRCH);
  EXPECT_FALSE(ProcessEntry::Open(0, &error).Valid());
  EXPECT_EQ(error, ESRCH);
}

}  // namespace
}  // namespace trd::platform::process
