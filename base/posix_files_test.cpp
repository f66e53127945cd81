#include "base/posix_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace trd::base {
namespace {

TEST(ReadUpTo, ReadsToTheEndStopsPastTheLimitAndReportsAFailedRead) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string content(10000, 'x');
  ASSERT_EQ(::write(fds[1], content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fds[1]);
  std::string all;
  EXPECT_EQ(ReadUpTo(fds[0], 65536, all), 0);
  EXPECT_EQ(all, content);
  ::close(fds[0]);

  int file = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  std::string some;
  EXPECT_EQ(ReadUpTo(file, 10, some), 0);
  EXPECT_GT(some.size(), 10u);  // over the limit, so the caller can tell
  ::close(file);

  std::string none;
  EXPECT_EQ(ReadUpTo(-1, 100, none), EBADF);
  EXPECT_TRUE(none.empty());
}

TEST(UniqueDescriptor, ClosesOnceAndHandsOver) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  {
    UniqueDescriptor owner(fds[0]);
    UniqueDescriptor moved = std::move(owner);
    EXPECT_FALSE(owner.Valid());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(moved.Get(), fds[0]);
    moved.Reset(fds[0]);  // the same descriptor again stays open
    EXPECT_NE(::fcntl(fds[0], F_GETFD), -1) << "still open";
    int given = moved.Release();
    EXPECT_FALSE(moved);
    moved.Reset(given);
  }
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1) << "closed when its owner went";
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace trd::base
