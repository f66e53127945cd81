// The audit folder on real files: names, the acknowledged mark, batches, removal, part
// files, numbers that never go back, and a writer killed mid-write losing nothing it kept.
#include "daemon/support/audit_folder.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/test_support.h"
#include "daemon/host/testing/memory_log.h"
#include "daemon/host/testing/temp_dir.h"
#include "daemon/support/audit_event_format.h"
#include "daemon/support/audit_trail.h"

extern char** environ;

namespace trd::daemon::support {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Folder {
  host::testing::TempDir dir;
  std::shared_ptr<host::SocketDirectory> directory =
      host::SocketDirectory::Open(dir / "db", ::getuid());
  AuditFolder folder{directory};
  std::string Path(const std::string& name) const { return folder.Path() + "/" + name; }
  void Put(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(folder.Path());
    std::ofstream(Path(name)) << text;
  }
  void PutRecord(uint64_t n, size_t size = 10) {
    Put(AuditFiles::FileName(n), std::string(size, 'r'));
  }
  std::vector<uint64_t> Numbers(const std::vector<AuditRecord>& records) {
    std::vector<uint64_t> numbers;
    for (const auto& r : records) numbers.push_back(r.Sequence);
    return numbers;
  }
};

TEST(AuditFilesTest, NamesAndMarks) {
  EXPECT_EQ(AuditFiles::FileName(7), "00000000000000000007.json");
  EXPECT_EQ(AuditFiles::PartialFileName(7), "00000000000000000007.json.part");
  EXPECT_EQ(AuditFiles::TryParseName("00000000000000000007.JSON"), 7u);
  EXPECT_EQ(AuditFiles::TryParseName("18446744073709551615.json"), 18446744073709551615ull);
  for (const char* not_record :
       {"7.json", "000000000000000000007.json", "18446744073709551616.json",
        "0000000000000000000a.json", "00000000000000000007.jsonx", "+0000000000000000007.json"}) {
    EXPECT_FALSE(AuditFiles::TryParseName(not_record)) << not_record;
  }
  EXPECT_EQ(AuditFiles::TryParseAcknowledged("500"), 500u);
  for (const char* bad :
       {"", "12\n", " 12", "-1", "123456789012345678901", "18446744073709551616"}) {
    EXPECT_FALSE(AuditFiles::TryParseAcknowledged(bad)) << bad;
  }
}

TEST(AuditFolderTest, OpensWhereTheNumbersLeftOff) {
  Folder f;
  EXPECT_EQ(f.folder.Open().Highest, 0u);
  struct stat st {};
  ASSERT_EQ(::stat(f.folder.Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  f.Put("acknowledged", "500");
  AuditOpened opened = f.folder.Open();
  EXPECT_EQ(opened.Count, 0);
  EXPECT_EQ(opened.Highest, 500u);
  // Part files go at open; other files stay.
  f.PutRecord(3);
  f.Put("00000000000000000009.json.part", "half");
  f.Put("ACKNOWLEDGED.PART", "1");
  f.Put("notes.txt", "mine");
  opened = f.folder.Open();
  EXPECT_EQ(opened.Count, 1);
  EXPECT_EQ(opened.Highest, 500u);
  EXPECT_FALSE(std::filesystem::exists(f.Path("00000000000000000009.json.part")));
  EXPECT_FALSE(std::filesystem::exists(f.Path("ACKNOWLEDGED.PART")));
  EXPECT_TRUE(std::filesystem::exists(f.Path("notes.txt")));
}

TEST(AuditFolderTest, AMalformedMarkMakesTheFolderUnusable) {
  Folder f;
  f.Put("acknowledged", "12\n");
  try {
    f.folder.Open();
    FAIL() << "opened";
  } catch (const AuditStoreException& e) {
    EXPECT_STREQ(e.what(),
                 "The audit folder can't be used: acknowledged doesn't hold a sequence number: the "
                 "numbers can't go on from it.");
  }
}

TEST(AuditFolderTest, AppendKeepsEachRecordDurablyAndNeverReplacesOne) {
  Folder f;
  int syncs = 0;
  AuditFolder folder(f.directory, [&](const host::interop::FileDescriptor& d) {
    ++syncs;
    host::interop::LibSystem::FullSync(d);
  });
  folder.Open();
  folder.Append(1, "{\"sequence\":1}");
  EXPECT_EQ(ReadFile(f.Path("00000000000000000001.json")), "{\"sequence\":1}");
  EXPECT_EQ(syncs, 1);
  struct stat st {};
  ASSERT_EQ(::stat(f.Path("00000000000000000001.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  try {
    folder.Append(1, "other");
    FAIL() << "replaced";
  } catch (const AuditStoreException& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Audit event 1 couldn't be kept: rename failed", 0), 0u)
        << e.what();
  }
  EXPECT_EQ(ReadFile(f.Path("00000000000000000001.json")), "{\"sequence\":1}");
  EXPECT_FALSE(std::filesystem::exists(f.Path("00000000000000000001.json.part")));
  // A folder that can't be synced leaves no record for that number.
  AuditFolder unsynced(f.directory, [](const host::interop::FileDescriptor&) {
    throw host::interop::IoException("fsync failed: errno 5.");
  });
  EXPECT_THROW(unsynced.Append(2, "x"), AuditStoreException);
  EXPECT_FALSE(std::filesystem::exists(f.Path("00000000000000000002.json")));
}

TEST(AuditFolderTest, BatchesAreContiguousAndWithinTheirBytes) {
  Folder f;
  f.PutRecord(3);
  f.PutRecord(4);
  f.PutRecord(6);
  EXPECT_EQ(f.Numbers(f.folder.ReadAfter(2, 10, 1000)), (std::vector<uint64_t>{3, 4}));
  EXPECT_EQ(f.Numbers(f.folder.ReadAfter(4, 10, 1000)), (std::vector<uint64_t>{6}));
  EXPECT_EQ(f.Numbers(f.folder.ReadAfter(2, 1, 1000)), (std::vector<uint64_t>{3}));
  EXPECT_EQ(f.Numbers(f.folder.ReadAfter(2, 10, 15)), (std::vector<uint64_t>{3}));
  f.PutRecord(7, 300);
  const std::vector<AuditRecord> big = f.folder.ReadAfter(6, 10, 100);
  ASSERT_EQ(big.size(), 1u);
  EXPECT_EQ(big[0].Json.size(), 300u);
  EXPECT_THROW(f.folder.ReadAfter(0, 0, 10), host::interop::ArgumentException);
  EXPECT_THROW(f.folder.ReadAfter(0, 1, 0), host::interop::ArgumentException);
}

TEST(AuditFolderTest, RemoveThroughRaisesTheMarkFirst) {
  Folder f;
  f.PutRecord(3);
  f.PutRecord(4);
  f.PutRecord(6);
  EXPECT_EQ(f.folder.RemoveThrough(1), 0);
  EXPECT_FALSE(std::filesystem::exists(f.Path("acknowledged")));
  EXPECT_EQ(f.folder.RemoveThrough(4), 2);
  EXPECT_EQ(ReadFile(f.Path("acknowledged")), "4");
  EXPECT_TRUE(std::filesystem::exists(f.Path(AuditFiles::FileName(6))));
  EXPECT_FALSE(std::filesystem::exists(f.Path(AuditFiles::FileName(4))));
}

// A record is read, removed and set aside under the name the folder lists, whatever the case of
// its ".json"; a removal counts only the files it removed; a file larger than any record the
// trail writes isn't read whole.
TEST(AuditFolderTest, RecordsAreReadAndRemovedByTheirListedNames) {
  Folder f;
  f.Put("00000000000000000003.JSON", "three");
  f.Put("00000000000000000004.Json", "four");
  f.PutRecord(5);
  const std::vector<AuditRecord> read = f.folder.ReadAfter(0, 10, 1000);
  ASSERT_EQ(f.Numbers(read), (std::vector<uint64_t>{3, 4, 5}));
  EXPECT_EQ(read[0].Json, "three");
  EXPECT_EQ(read[1].Json, "four");
  EXPECT_EQ(f.folder.RemoveThrough(3), 1);
  EXPECT_FALSE(std::filesystem::exists(f.Path("00000000000000000003.JSON")));
  f.folder.SetAside(4);
  EXPECT_FALSE(std::filesystem::exists(f.Path("00000000000000000004.Json")));
  EXPECT_EQ(ReadFile(f.directory->PathOf(AuditFiles::kQuarantine) + "/00000000000000000004.Json"),
            "four");
  EXPECT_EQ(f.folder.Open().Count, 1);

  f.PutRecord(6, AuditEventFormat::kMaxRecordBytes);
  EXPECT_EQ(f.folder.ReadAfter(5, 10, 1'000'000).at(0).Json.size(),
            AuditEventFormat::kMaxRecordBytes);
  f.PutRecord(6, AuditEventFormat::kMaxRecordBytes + 1);
  EXPECT_EQ(f.Numbers(f.folder.ReadAfter(0, 10, 1'000'000)), std::vector<uint64_t>{5});
  try {
    f.folder.ReadAfter(5, 10, 1'000'000);
    FAIL() << "read";
  } catch (const AuditStoreException& e) {
    EXPECT_STREQ(e.what(),
                 "The kept audit events can't be read: 00000000000000000006.json is larger than "
                 "any audit event (over 16384 bytes).");
  }
}

// Whatever takes a record's name (a pipe, a folder) takes its number: the trail goes on above
// it across restarts, and the upload reads past it.
TEST(AuditFolderTest, AnEntryThatIsntAFileUnderARecordsNameTakesItsNumber) {
  Folder f;
  f.PutRecord(1);
  ASSERT_EQ(::mkfifo(f.Path(AuditFiles::FileName(2)).c_str(), 0600), 0);
  std::filesystem::create_directory(f.Path(AuditFiles::FileName(3)));
  std::filesystem::create_directory(f.Path(AuditFiles::PartialFileName(9)));
  const AuditOpened opened = f.folder.Open();
  EXPECT_EQ(opened.Count, 3);
  EXPECT_EQ(opened.Highest, 3u);
  EXPECT_TRUE(std::filesystem::is_directory(f.Path(AuditFiles::PartialFileName(9))));
  f.folder.Append(4, "four");
  EXPECT_EQ(f.Numbers(f.folder.ReadAfter(0, 10, 1000)), (std::vector<uint64_t>{1}));
  EXPECT_EQ(f.Numbers(f.folder.ReadAfter(1, 10, 1000)), (std::vector<uint64_t>{4}));
  EXPECT_EQ(f.folder.RemoveThrough(4), 2);
  EXPECT_EQ(f.folder.Open().Highest, 4u);
  EXPECT_TRUE(std::filesystem::is_fifo(f.Path(AuditFiles::FileName(2))));
}

// A record set aside leaves for the quarantine beside the folder, never over an earlier one of
// its number, and its number isn't given again after a restart.
TEST(AuditFolderTest, ARecordSetAsideIsKeptBesideAndItsNumberNotGivenAgain) {
  Folder f;
  f.PutRecord(5);
  f.PutRecord(6, 3);
  const std::string quarantine = f.directory->PathOf(AuditFiles::kQuarantine);
  std::filesystem::create_directories(quarantine);
  std::ofstream(quarantine + "/" + AuditFiles::FileName(6)) << "earlier";
  f.folder.RemoveThrough(5);
  f.folder.SetAside(6);
  EXPECT_EQ(f.folder.Open().Highest, 6u);
  EXPECT_EQ(f.folder.Open().Count, 0);
  EXPECT_EQ(ReadFile(f.Path("acknowledged")), "6");
  EXPECT_EQ(ReadFile(quarantine + "/" + AuditFiles::FileName(6)), "earlier");
  EXPECT_EQ(ReadFile(quarantine + "/" + AuditFiles::FileName(6) + ".1"), "rrr");
  // One that isn't there is the store's failure.
  EXPECT_THROW(f.folder.SetAside(7), AuditStoreException);
  EXPECT_EQ(ReadFile(f.Path("acknowledged")), "6");
}

// Numbers never go back across restarts, even once every record file was removed.
TEST(AuditFolderTest, NumbersGoOnAcrossRestartsAfterEveryFileWasRemoved) {
  Folder f;
  host::testing::MemoryLoggers loggers;
  auto run_trail = [&](int events) {
    auto trail = std::make_shared<AuditTrail>(std::make_shared<AuditFolder>(f.directory),
                                              std::make_shared<AuditTrailLog>(loggers.factory),
                                              std::make_shared<SystemAuditClock>());
    for (int i = 0; i < events; ++i) trail->Record(DeviceRemoved{});
    base::testing::IoThreads io(1);
    base::CancellationSource stop;
    stop.Cancel();
    io.Run([&]() { return trail->RunAsync(stop.Token()); });
    return trail->KeptThrough();
  };
  EXPECT_EQ(run_trail(3), 3u);
  EXPECT_EQ(f.folder.RemoveThrough(3), 3);
  EXPECT_EQ(run_trail(1), 4u);
  EXPECT_NE(ReadFile(f.Path(AuditFiles::FileName(4))).find("{\"sequence\":4,"), std::string::npos);
}

// A writer killed with SIGKILL while it records loses no record it had kept, and leaves no
// half record under a record's name.
TEST(AuditFolderTest, AWriterKilledMidWriteLosesNothingItKept) {
  Folder f;
  const std::string writer = std::string(TRD_AUDIT_WRITER);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const std::string db = f.directory->Path();
  char* argv[] = {const_cast<char*>(writer.c_str()), const_cast<char*>(db.c_str()), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, writer.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // Read what it reports kept until it has kept 200 records, then kill it mid-run.
  FILE* reports = ::fdopen(out[0], "r");
  uint64_t kept = 0;
  char line[64];
  while (kept < 200 && std::fgets(line, sizeof line, reports) != nullptr) {
    kept = std::strtoull(line + 5, nullptr, 10);
  }
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  while (std::fgets(line, sizeof line, reports) != nullptr) {
    kept = std::max<uint64_t>(kept, std::strtoull(line + 5, nullptr, 10));
  }
  std::fclose(reports);
  ASSERT_GE(kept, 200u);

  for (uint64_t n = 1; n <= kept; ++n) {
    const std::string json = ReadFile(f.Path(AuditFiles::FileName(n)));
    ASSERT_EQ(json.rfind("{\"sequence\":" + std::to_string(n) + ",", 0), 0u) << n;
    ASSERT_EQ(json.back(), '}') << n;
  }
  // Every record file there is whole, and the numbers go on after the last.
  const AuditOpened opened = f.folder.Open();
  EXPECT_GE(opened.Highest, kept);
  for (const auto& record : f.folder.ReadAfter(0, 100000, 1 << 30)) {
    ASSERT_EQ(record.Json.back(), '}') << record.Sequence;
  }
}

}  // namespace
}  // namespace trd::daemon::support
