#include "platform/process/peer_credential.h"

#include <sys/socket.h>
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
