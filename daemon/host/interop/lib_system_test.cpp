#include "daemon/host/interop/lib_system.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/host/testing/temp_dir.h"

namespace trd::daemon::host::interop {
namespace {

using testing::TempDir;

FileDescriptor OpenDir(const std::string& path) {
  Opened opened = LibSystem::Open(path, LibSystem::kDirectoryFlags);
  EXPECT_TRUE(opened) << opened.error;
  return std::move(opened.fd);
}

TEST(LibSystemTest, FailureTextNamesCallAndErrno) {
  EXPECT_STREQ(LibSystem::Failure("fsync", EIO).what(), "fsync failed: errno 5.");
}

TEST(LibSystemTest, EntriesAreReadWithoutFollowingLinks) {
  TempDir dir;
  std::ofstream(dir / "file") << "x";
  ASSERT_EQ(::symlink("file", (dir / "link").c_str()), 0);
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0711), 0);
  FileDescriptor d = OpenDir(dir.Path());

  EXPECT_FALSE(LibSystem::EntryAt(d, "missing").has_value());
  EXPECT_EQ(LibSystem::EntryAt(d, "link")->kind, FileKind::SymbolicLink);
  EXPECT_EQ(LibSystem::EntryAt(d, "file")->kind, FileKind::Other);
  auto sub = LibSystem::EntryAt(d, "sub");
  EXPECT_EQ(sub->kind, FileKind::Directory);
  EXPECT_EQ(sub->mode, 0711u);
  EXPECT_EQ(sub->owner, ::geteuid());

  Opened file = LibSystem::Open(dir / "file", LibSystem::kReadFileFlags);
  ASSERT_TRUE(file);
  EXPECT_EQ(LibSystem::EntryOf(file.fd).kind, FileKind::Other);
  FileIdentity identity = LibSystem::IdentityOf(file.fd);
  EXPECT_TRUE(identity.regular);
  EXPECT_EQ(identity.size, 1);
  EXPECT_EQ(LibSystem::IdentityAt(dir / "file"), identity);
  EXPECT_FALSE(LibSystem::IdentityAt(dir / "link")->regular);
  EXPECT_FALSE(LibSystem::IdentityAt(dir / "missing").has_value());

  // A link at the final component is refused, not followed.
  EXPECT_EQ(LibSystem::Open(dir / "link", LibSystem::kReadFileFlags).error, ELOOP);
  EXPECT_FALSE(LibSystem::Canonical(dir / "missing").has_value());
  EXPECT_EQ(LibSystem::Canonical(dir / "link"), LibSystem::Canonical(dir / "file"));
}

TEST(LibSystemTest, WriteAllCompletesAcrossSignalsAndShortWrites) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  FileDescriptor writer(fds[0]), reader(fds[1]);
  int size = 4096;
  ::setsockopt(writer.Get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  struct sigaction action {};
  action.sa_handler = [](int) {};  // no SA_RESTART: the blocked write sees EINTR
  ::sigaction(SIGUSR1, &action, nullptr);

  std::string data(1 << 20, 'a');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  pthread_t writer_thread = ::pthread_self();
  std::string received;
  std::thread drain([&] {
    ::pthread_kill(writer_thread, SIGUSR1);
    char buffer[8192];
    while (received.size() < data.size()) {
      ssize_t n = ::read(reader.Get(), buffer, sizeof buffer);
      if (n <= 0) break;
      received.append(buffer, static_cast<size_t>(n));
      if (received.size() % 65536 < 8192) ::pthread_kill(writer_thread, SIGUSR1);
    }
  });
  LibSystem::WriteAll(writer.Get(), data.data(), data.size());
  drain.join();
  EXPECT_EQ(received, data);
  LibSystem::WriteAll(writer.Get(), data.data(), 0);

  reader.Reset();
  ::signal(SIGPIPE, SIG_IGN);
  try {
    LibSystem::WriteAll(writer.Get(), "x", 1);
    FAIL() << "a write to a closed peer succeeded";
  } catch (const IoException& e) {
    EXPECT_EQ(std::string(e.what()), "write failed: errno " + std::to_string(EPIPE) + ".");
  }
}

TEST(LibSystemTest, AccessControlLists) {
  TempDir dir;
  std::ofstream(dir / "plain") << "x";
  std::ofstream(dir / "acl") << "x";
  if (!testing::AddNamedUserAcl(dir / "acl")) GTEST_SKIP() << "no ACLs on this file system";
  Opened plain = LibSystem::Open(dir / "plain", LibSystem::kReadFileFlags);
  Opened acl = LibSystem::Open(dir / "acl", LibSystem::kReadFileFlags);
  EXPECT_FALSE(LibSystem::HasAccessControlList(plain.fd));
  EXPECT_FALSE(LibSystem::AccessControlListAllows(plain.fd));
  EXPECT_TRUE(LibSystem::HasAccessControlList(acl.fd));
  EXPECT_TRUE(LibSystem::AccessControlListAllows(acl.fd));

  EXPECT_EQ(LibSystemFiles::HasAccessControlList(dir / "plain"), false);
  EXPECT_EQ(LibSystemFiles::HasAccessControlList(dir / "acl"), true);
  EXPECT_EQ(LibSystemFiles::HasAccessControlList(dir / "missing"), false);
  EXPECT_FALSE(LibSystemFiles::EntryOf(dir / "missing").present);
  LinkEntry entry = LibSystemFiles::EntryOf(dir / "plain");
  EXPECT_TRUE(entry.present);
  EXPECT_TRUE(S_ISREG(entry.mode));
}

TEST(LibSystemTest, BootSessionUuidReadsTheKernelsIdAndRefusesEmpty) {
  std::string id = LibSystem::BootSessionUuid();
  EXPECT_EQ(id.size(), 36u) << id;
  TempDir dir;
  std::ofstream(dir / "empty");
  EXPECT_THROW(LibSystem::BootSessionUuid(dir / "empty"), IoException);
  std::ofstream(dir / "long") << std::string(70, 'f');
  EXPECT_EQ(LibSystem::BootSessionUuid(dir / "long"), std::string(64, 'f'));
}

TEST(LibSystemTest, SaveDurablyReplacesWholeAndLeavesNoPart) {
  TempDir dir;
  FileDescriptor d = OpenDir(dir.Path());
  LibSystem::SaveDurably(d, "state", "one", 0600);
  LibSystem::SaveDurably(d, "state", "two\n", 0600);
  std::ifstream in(dir / "state");
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "two\n");
  EXPECT_FALSE(LibSystem::EntryAt(d, "state.part").has_value());
  EXPECT_EQ(LibSystem::EntryAt(d, "state")->mode, 0600u);

  // A save that can't rename (a directory in the way) keeps what was there and cleans up.
  ASSERT_EQ(::mkdir((dir / "busy").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir / "busy/inner").c_str(), 0700), 0);
  EXPECT_THROW(LibSystem::SaveDurably(d, "busy", "x", 0600), IoException);
  EXPECT_EQ(LibSystem::EntryAt(d, "busy")->kind, FileKind::Directory);
  EXPECT_FALSE(LibSystem::EntryAt(d, "busy.part").has_value());
}

}  // namespace
}  // namespace trd::daemon::host::interop
