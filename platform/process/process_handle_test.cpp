#include "platform/process/process_handle.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "base/test_wait.h"

namespace trd::platform::process {
namespace {

using base::testing::kGenerous;

struct SocketPair {
  int fds[2] = {-1, -1};
  SocketPair() { ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds); }
  ~SocketPair() {
    for (int fd : fds) ::close(fd);
  }
};

TEST(ProcessHandleTest, PinsThePeerAndSeesItsEnd) {
  SocketPair pair;
  ProcessHandle self = ProcessHandle::OfPeer(pair.fds[0], ::getpid());
  ASSERT_TRUE(self.Valid());
  EXPECT_FALSE(self.Exited());

  pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    _exit(0);
  }
  ProcessHandle handle = ProcessHandle::Open(child);
  ASSERT_TRUE(handle.Valid());
  EXPECT_FALSE(handle.WaitForExit(std::chrono::milliseconds(0)));
  EXPECT_EQ(handle.Kill(), 0);
  EXPECT_TRUE(handle.WaitForExit(kGenerous));
  EXPECT_TRUE(handle.Exited()) << "an unreaped child has ended too";
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(handle.Exited());

  ProcessHandle moved = std::move(handle);
  EXPECT_TRUE(moved.Valid());
  EXPECT_FALSE(handle.Valid());  // NOLINT(bugprone-use-after-move)
  EXPECT_FALSE(handle.Exited());
  EXPECT_EQ(handle.Kill(), EBADF);
  int released = moved.Release();
  EXPECT_GE(released, 0);
  EXPECT_FALSE(moved.Valid());
  ::close(released);

  int error = 0;
  EXPECT_FALSE(ProcessHandle::Open(0, &error).Valid());
  EXPECT_EQ(error, ESRCH);
  EXPECT_FALSE(ProcessHandle::Open(child, &error).Valid()) << "reaped";
  EXPECT_EQ(error, ESRCH);
}

}  // namespace
}  // namespace trd::platform::process
