#include "platform/process/peer_credential.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

namespace trd::platform::process {
namespace {

struct SocketPair {
  int fds[2] = {-1, -1};
  SocketPair() { ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds); }
  ~SocketPair() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
};

TEST(PeerCredentialTest, ReadsTheConnectingProcess) {
  SocketPair pair;
  ASSERT_GE(pair.fds[0], 0);
  PeerCredential c;
  ASSERT_EQ(PeerCredential::Read(pair.fds[0], c), 0);
  EXPECT_EQ(c.pid, ::getpid());
  EXPECT_EQ(c.uid, ::geteuid());
  EXPECT_EQ(c.gid, ::getegid());
  EXPECT_EQ(c.length, PeerCredential::WholeLength());

  PeerCredential mine;
  EXPECT_EQ(PeerCredential::Read(-1, mine), EBADF);
}

// The peer's end of a connection, and whether a process holds it close-on-exec: the own end
// of a pair is neither's peer; the mark is seen, and only on that very socket.
TEST(PeerCredentialTest, ThePeersSocketAndItsCloseOnExecMark) {
  SocketPair marked;
  int unmarked[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, unmarked), 0);
  FileIdentity peer_of_marked, peer_of_unmarked;
  ASSERT_EQ(PeerCredential::PeerSocket(marked.fds[0], peer_of_marked), 0);
  ASSERT_EQ(PeerCredential::PeerSocket(unmarked[0], peer_of_unmarked), 0);
  struct stat st {};
  ASSERT_EQ(::fstat(marked.fds[1], &st), 0);
  EXPECT_EQ(peer_of_marked.inode, st.st_ino);
  EXPECT_TRUE(peer_of_marked.Known());
  EXPECT_NE(peer_of_marked, peer_of_unmarked);

  ProcessEntry self = ProcessEntry::Open(::getpid());
  bool held = false;
  EXPECT_EQ(self.HoldsCloseOnExec(peer_of_marked, held), 0);
  EXPECT_TRUE(held);
  EXPECT_EQ(self.HoldsCloseOnExec(peer_of_unmarked, held), 0);
  EXPECT_FALSE(held);
  ASSERT_EQ(::fcntl(unmarked[1], F_SETFD, FD_CLOEXEC), 0);
  EXPECT_EQ(self.HoldsCloseOnExec(peer_of_unmarked, held), 0);
  EXPECT_TRUE(held);
  ::close(unmarked[1]);
  EXPECT_EQ(self.HoldsCloseOnExec(peer_of_unmarked, held), 0);
  EXPECT_FALSE(held);
  ::close(unmarked[0]);

  // Not a connected socket: nothing to name.
  int lone = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FileIdentity none;
  EXPECT_EQ(PeerCredential::PeerSocket(lone, none), ENOTCONN);
  EXPECT_FALSE(none.Known());
  ::close(lone);
}

TEST(PeerCredentialTest, AShortCredentialDecodesToNoOne) {
  const uint32_t words[3] = {42, 501, 20};
  PeerCredential whole = PeerCredential::Decode(words, sizeof words);
  EXPECT_EQ(whole.pid, 42);
  EXPECT_EQ(whole.uid, 501u);
  EXPECT_EQ(whole.gid, 20u);
  PeerCredential cut = PeerCredential::Decode(words, 8);
  EXPECT_EQ(cut.length, 8u);
  EXPECT_EQ(cut.pid, 0);
  EXPECT_EQ(cut.uid, 0u);
}

TEST(PeerCredentialTest, APeerHasClosedOnlyOnceNothingIsLeftToRead) {
  SocketPair pair;
  EXPECT_FALSE(PeerCredential::PeerClosed(pair.fds[0]));
  ASSERT_EQ(::write(pair.fds[1], "x", 1), 1);
  ::close(pair.fds[1]);
  pair.fds[1] = -1;
  EXPECT_FALSE(PeerCredential::PeerClosed(pair.fds[0])) << "a byte is still there";
  char byte;
  ASSERT_EQ(::read(pair.fds[0], &byte, 1), 1);
  EXPECT_TRUE(PeerCredential::PeerClosed(pair.fds[0]));
}

}  // namespace
}  // namespace trd::platform::process
