#include "agent/shared/unix_socket.h"

#include <dirent.h>
#include <poll.h>

#include <gtest/gtest.h>

#include <thread>

#include "agent/shared/test_peers.h"

namespace trd::agent::shared {
namespace {

using testing::ForeignListener;
using testing::kNobody;
using testing::ListenOn;
using testing::TempDir;

constexpr std::chrono::nanoseconds kLimit = std::chrono::seconds(5);

int OpenDescriptors() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (::readdir(d)) ++n;
  ::closedir(d);
  return n;
}

template <class E>
E Thrown(auto&& f) {
  try {
    f();
  } catch (const E& e) {
    return e;
  }
  ADD_FAILURE() << "nothing thrown";
  throw std::runtime_error("nothing thrown");
}

// Waits until the server's end has hung up, as seen from the client.
void WaitForHangUp(int fd) {
  pollfd p{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
  ASSERT_EQ(::poll(&p, 1, 5'000), 1);
}

TEST(UnixSocketTest, PathLengthLimit) {
  TempDir dir;
  const std::string base = dir.path() + "/";
  const std::string longest = base + std::string(UnixSocket::maxPathBytes - base.size(), 's');
  ASSERT_EQ(longest.size(), 107u);
  const int listener = ListenOn(longest);
  ASSERT_GE(listener, 0);
  EXPECT_NE(UnixSocket::connect(longest, kLimit), nullptr);
  const int before = OpenDescriptors();
  const auto failure = Thrown<SocketFailure>([&] { UnixSocket::connect(longest + "x", kLimit); });
  EXPECT_EQ(failure, SocketFailure("connect", ENAMETOOLONG));
  EXPECT_EQ(OpenDescriptors(), before);
  ::close(listener);
}

TEST(UnixSocketTest, ConnectFailuresMapToTheirEnds) {
  TempDir dir;
  const auto missing =
      Thrown<SocketFailure>([&] { UnixSocket::connect(dir.File("none.sock"), kLimit); });
  EXPECT_EQ(missing, SocketFailure("connect", ENOENT));
  EXPECT_EQ(missing.connectEnd(), SessionEnd::noService);
  EXPECT_EQ(missing.description(), "SocketFailure(call: \"connect\", code: 2)");
  EXPECT_EQ(SocketFailure("connect", EPERM).connectEnd(), SessionEnd::accessDenied);

  // Nobody listening on an existing socket file.
  const int stale = ListenOn(dir.File("stale.sock"));
  ::close(stale);
  EXPECT_EQ(Thrown<SocketFailure>([&] {
              UnixSocket::connect(dir.File("stale.sock"), kLimit);
            }).connectEnd(),
            SessionEnd::noService);
}

TEST(UnixSocketTest, PermissionRefusalIsAccessDenied) {
  if (!testing::IsRoot()) GTEST_SKIP() << "needs root to run a peer of another user";
  TempDir dir;  // 0700, root's: another user may not reach the socket inside
  const std::string path = dir.File("helper.sock");
  const int listener = ListenOn(path);
  ASSERT_GE(listener, 0);
  const int status = testing::RunAs(kNobody, [&] {
    try {
      UnixSocket::connect(path, kLimit);
      return 1;
    } catch (const SocketFailure& f) {
      return f.code() == EACCES && f.connectEnd() == SessionEnd::accessDenied ? 0 : 2;
    }
  });
  EXPECT_EQ(status, 0);
  ::close(listener);
}

TEST(UnixSocketTest, ConnectToAListenerThatNoLongerAcceptsIsBounded) {
  TempDir dir;
  const std::string path = dir.File("full.sock");
  const int listener = ListenOn(path, 0);
  ASSERT_GE(listener, 0);
  auto first = UnixSocket::connect(path, kLimit);  // fills the backlog
  const auto failure =
      Thrown<SocketFailure>([&] { UnixSocket::connect(path, std::chrono::milliseconds(100)); });
  EXPECT_EQ(failure, SocketFailure("connect", EAGAIN));
  EXPECT_EQ(failure.connectEnd(), SessionEnd::noService);
  ::close(listener);
}

TEST(UnixSocketTest, ReadWriteCloseAndShutdown) {
  TempDir dir;
  const std::string path = dir.File("rw.sock");
  const int listener = ListenOn(path);
  auto socket = UnixSocket::connect(path, kLimit);
  const int server = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(server, 0);

  const std::vector<uint8_t> hello{1, 2, 3};
  socket->write(hello);
  uint8_t got[8];
  ASSERT_EQ(::read(server, got, sizeof got), 3);

  // A shutdown from another thread wakes a blocked read.
  std::thread reader([&] { EXPECT_EQ(socket->read(got), 0u); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  socket->shutdown();
  reader.join();
  socket->shutdown();  // again: harmless

  auto second = UnixSocket::connect(path, kLimit);
  const int server2 = ::accept(listener, nullptr, nullptr);
  ::close(server2);
  EXPECT_EQ(second->read(got), 0u);  // orderly close
  // Writing to the closed server fails with EPIPE instead of killing the process.
  const auto failure = Thrown<SocketFailure>([&] {
    for (int i = 0; i < 100; ++i) second->write(std::vector<uint8_t>(65'536, 0));
  });
  EXPECT_EQ(failure, SocketFailure("write", EPIPE));
  ::close(server);
  ::close(listener);
}

TEST(ServerPeerCheckTest, EvaluateRules) {
  const int64_t len = ServerPeerCheck::ExpectedCredentialLength();
  EXPECT_NO_THROW(ServerPeerCheck::evaluate(len, 0, 0, 0, 0));
  struct Case {
    int64_t length;
    uint32_t version, credentialUser, tokenUser;
    std::string message;
  } cases[] = {
      {len, 0, 501, 501, "The server is user 501, not 0."},
      {len, 0, 0, 501, "The server connected as user 0, but its socket was last used by user 501."},
      {len - 4, 0, 0, 0,
       "The kernel returned " + std::to_string(len - 4) +
           " bytes of the server's credential, not " + std::to_string(len) + "."},
      {len, 1, 0, 0, "The server's credential is version 1, not 0."},
  };
  for (const Case& c : cases) {
    const auto failure = Thrown<PeerCheckFailure>(
        [&] { ServerPeerCheck::evaluate(c.length, c.version, c.credentialUser, c.tokenUser, 0); });
    EXPECT_EQ(failure, PeerCheckFailure::untrusted(c.message));
    EXPECT_EQ(failure.sessionEnd(), SessionEnd::untrustedServer);
  }
  EXPECT_EQ(ServerPeerCheck::readFailure(ENOTCONN), PeerCheckFailure::closedBeforeCheck());
  EXPECT_EQ(ServerPeerCheck::readFailure(EBADF),
            PeerCheckFailure::unreadable(
                "The server's credential or audit token cannot be read (errno 9)."));
  EXPECT_EQ(PeerCheckFailure::closedBeforeCheck().sessionEnd(), SessionEnd::disconnected);
}

TEST(ServerPeerCheckTest, OwnServerPassesAndHangUpIsDetectedFirst) {
  TempDir dir;
  const std::string path = dir.File("own.sock");
  const int listener = ListenOn(path);
  auto socket = UnixSocket::connect(path, kLimit);
  EXPECT_NO_THROW(ServerPeerCheck::check(*socket, ::geteuid()));

  auto closing = UnixSocket::connect(path, kLimit);
  ::close(::accept(listener, nullptr, nullptr));  // first accepted: `socket`
  ::close(::accept(listener, nullptr, nullptr));
  WaitForHangUp(closing->descriptor());
  const auto failure =
      Thrown<PeerCheckFailure>([&] { ServerPeerCheck::check(*closing, ::geteuid()); });
  EXPECT_EQ(failure, PeerCheckFailure::closedBeforeCheck());
  ::close(listener);
}

TEST(ServerPeerCheckTest, ServerOfAnotherUserIsUntrusted) {
  if (!testing::IsRoot()) GTEST_SKIP() << "needs root to run a peer of another user";
  TempDir dir;
  dir.OpenToAll();
  {
    ForeignListener server(dir.File("nobody.sock"), kNobody, false);
    ASSERT_TRUE(server.ready());
    auto socket = UnixSocket::connect(dir.File("nobody.sock"), kLimit);
    EXPECT_EQ(Thrown<PeerCheckFailure>([&] { ServerPeerCheck::check(*socket, 0); }),
              PeerCheckFailure::untrusted("The server is user 65534, not 0."));
  }
  {
    // Bound by root, then the process dropped to another user.
    ForeignListener server(dir.File("dropped.sock"), kNobody, true);
    ASSERT_TRUE(server.ready());
    auto socket = UnixSocket::connect(dir.File("dropped.sock"), kLimit);
    EXPECT_EQ(Thrown<PeerCheckFailure>([&] { ServerPeerCheck::check(*socket, 0); }),
              PeerCheckFailure::untrusted(
                  "The server connected as user 0, but its socket was last used by user 65534."));
  }
}

}  // namespace
}  // namespace trd::agent::shared
