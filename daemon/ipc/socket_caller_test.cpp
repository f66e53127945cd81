#include "daemon/ipc/socket_caller.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "daemon/ipc/testing/peer_process.h"

namespace trd::daemon::ipc {
namespace {

using host::interop::AccessDeniedException;
using host::interop::ArgumentException;
using testing::ConnectUnix;
using testing::DropTo;
using testing::kNobody;
using testing::PeerProcess;
using testing::Step;

std::string AccessText(const std::function<void()>& f) {
  try {
    f();
  } catch (const AccessDeniedException& e) {
    return e.what();
  }
  return "no failure";
}

TEST(SocketPeerReadings, CredentialAndCombine) {
  ucred cred{42, 501, 20};
  EXPECT_EQ(SocketPeerReadings::ConnectedUserId(&cred, sizeof cred), 501u);
  EXPECT_EQ(AccessText([&] { SocketPeerReadings::ConnectedUserId(&cred, 8); }),
            "The kernel returned 8 bytes of the peer's credential, not 12.");
  ucred nobody{0, 501, 20};
  EXPECT_EQ(AccessText([&] { SocketPeerReadings::ConnectedUserId(&nobody, sizeof nobody); }),
            "The peer's credential names no process.");
  EXPECT_EQ(AccessText([] { SocketPeerReadings::Combine(501, 0, 7, 3, 501); }),
            "The peer connected as user 501, but its socket was last used by user 0.");
  SocketCaller c = SocketPeerReadings::Combine(0, 0, 7, 3, 501);
  EXPECT_EQ(c.AccountUserId(), 501u);  // sudo from account 501
  c.AuditUserId = kAuditIdUnset;
  EXPECT_EQ(c.AccountUserId(), 0u);
}

TEST(LibBsm, TokenFieldsRoundTrip) {
  AuditTokenFields f{501, 0, 20, 501, 20, 4242, 100007, 0xABCDEF};
  AuditToken t = PackAuditToken(f);
  EXPECT_EQ(LibBsm::AuditTokenToAuditUserId(t), 501u);
  EXPECT_EQ(LibBsm::AuditTokenToEffectiveUserId(t), 0u);
  EXPECT_EQ(LibBsm::AuditTokenToProcessId(t), 4242);
  EXPECT_EQ(LibBsm::AuditTokenToAuditSessionId(t), 100007);
  EXPECT_EQ(LibBsm::AuditTokenToProcessVersion(t), 0xABCDEFu);
}

SocketCaller Caller(uint32_t euid, int32_t pid, int32_t session) {
  SocketCaller c;
  c.EffectiveUserId = euid;
  c.ProcessId = pid;
  c.AuditSessionId = session;
  return c;
}

TEST(SocketChannelPolicy, Rules) {
  // Helper: account, then session, then process.
  EXPECT_EQ(SocketChannelPolicy::CheckHelper(Caller(0, 10, 5), 5, 10), CallerCheck::Allowed);
  EXPECT_EQ(SocketChannelPolicy::CheckHelper(Caller(501, 11, 6), 5, 10), CallerCheck::WrongAccount);
  EXPECT_EQ(SocketChannelPolicy::CheckHelper(Caller(0, 11, 6), 5, 10), CallerCheck::WrongSession);
  EXPECT_EQ(SocketChannelPolicy::CheckHelper(Caller(0, 11, 5), 5, 10), CallerCheck::WrongProcess);

  int asked = 0;
  auto agent = [&](const SocketCaller&) { return ++asked, true; };
  EXPECT_EQ(SocketChannelPolicy::CheckLoginWindowHelper(Caller(501, 1, 1), true, agent),
            CallerCheck::WrongAccount);
  EXPECT_EQ(SocketChannelPolicy::CheckLoginWindowHelper(Caller(0, 1, 1), false, agent),
            CallerCheck::WrongSession);
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(SocketChannelPolicy::CheckLoginWindowHelper(Caller(0, 1, 1), true, agent),
            CallerCheck::Allowed);
  EXPECT_EQ(SocketChannelPolicy::CheckLoginWindowHelper(Caller(0, 1, 1), true,
                                                        [](auto&) { return false; }),
            CallerCheck::WrongProcess);

  EXPECT_EQ(SocketChannelPolicy::CheckIndicator(Caller(501, 1, 9), 501, 9), CallerCheck::Allowed);
  EXPECT_EQ(SocketChannelPolicy::CheckIndicator(Caller(502, 1, 9), 501, 9),
            CallerCheck::WrongAccount);
  EXPECT_EQ(SocketChannelPolicy::CheckIndicator(Caller(501, 1, 8), 501, 9),
            CallerCheck::WrongSession);
  // A peer in no session is in no console's, even one whose record names none.
  const auto unset = static_cast<int32_t>(kAuditIdUnset);
  EXPECT_EQ(SocketChannelPolicy::CheckIndicator(Caller(501, 1, unset), 501, unset),
            CallerCheck::WrongSession);
  try {
    SocketChannelPolicy::CheckIndicator(Caller(0, 1, 9), 0, 9);
    FAIL();
  } catch (const ArgumentException& e) {
    EXPECT_STREQ(e.what(), "The indicator runs as the console's signed-in user.");
    EXPECT_EQ(e.ParamName(), "consoleUserId");
  }

  asked = 0;
  EXPECT_EQ(SocketChannelPolicy::CheckCompanion(Caller(501, 1, 8), 501, 9, agent),
            CallerCheck::WrongSession);
  EXPECT_EQ(asked, 0);  // the code test runs only for the right user and session
  EXPECT_EQ(
      SocketChannelPolicy::CheckCompanion(Caller(501, 1, 9), 501, 9, [](auto&) { return false; }),
      CallerCheck::WrongProcess);

  EXPECT_EQ(SocketChannelPolicy::CheckControl(Caller(501, 1, 1)), CallerCheck::NotAdministrator);
  EXPECT_EQ(SocketChannelPolicy::CheckControl(Caller(0, 1, 1)), CallerCheck::Allowed);
  EXPECT_EQ(SocketChannelPolicy::CheckServer(Caller(501, 1, 1)), CallerCheck::WrongAccount);
  EXPECT_EQ(SocketChannelPolicy::CheckServer(Caller(0, 1, 1)), CallerCheck::Allowed);
}

// A listening socket in a fresh folder that any user may reach.
class PeerReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/trd-peer-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0755);
    path_ = dir_ + "/s.sock";
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::chmod(path_.c_str(), 0666);
    ASSERT_EQ(::listen(listen_fd_, 8), 0);
  }
  void TearDown() override {
    ::close(listen_fd_);
    SocketPeers::SetProcessSessionSource(nullptr);
    std::filesystem::remove_all(dir_);
  }
  int Accept() { return ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC); }

  std::string dir_, path_;
  int listen_fd_ = -1;
};

TEST_F(PeerReadTest, ReadsAnotherUsersProcess) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process of another user";
  Step connected, done;
  PeerProcess child([&] {
    if (!DropTo(kNobody)) return 2;
    int fd = ConnectUnix(path_);
    if (fd < 0) return 3;
    connected.Signal();
    done.Wait();
    return 0;
  });
  ASSERT_TRUE(connected.Wait());
  host::interop::FileDescriptor conn(Accept());
  SocketCaller c = SocketPeers::Read(conn.Get());
  EXPECT_EQ(c.EffectiveUserId, kNobody);
  EXPECT_EQ(c.ProcessId, child.pid());
  EXPECT_EQ(LibBsm::AuditTokenToProcessId(c.Token), child.pid());
  EXPECT_EQ(LibBsm::AuditTokenToEffectiveUserId(c.Token), kNobody);
  EXPECT_NE(LibBsm::AuditTokenToProcessVersion(c.Token), 0u);
  EXPECT_TRUE(c.ProcessAlive());
  done.Signal();
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_FALSE(c.ProcessAlive());
}

TEST_F(PeerReadTest, APeerThatChangedUserAfterConnectingIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  Step connected, dropped, done;
  PeerProcess child([&] {
    int fd = ConnectUnix(path_);  // as root
    if (fd < 0) return 3;
    connected.Signal();
    if (!DropTo(kNobody)) return 2;
    dropped.Signal();
    done.Wait();
    return 0;
  });
  ASSERT_TRUE(connected.Wait());
  ASSERT_TRUE(dropped.Wait());
  host::interop::FileDescriptor conn(Accept());
  EXPECT_EQ(AccessText([&] { SocketPeers::Read(conn.Get()); }),
            "The peer connected as user 0, but its socket was last used by user 65534.");
  done.Signal();
}

TEST_F(PeerReadTest, APeerThatIsGoneCantBeRead) {
  Step connected;
  PeerProcess child([&] {
    int fd = ConnectUnix(path_);
    if (fd < 0) return 3;
    connected.Signal();
    return 0;
  });
  ASSERT_TRUE(connected.Wait());
  EXPECT_EQ(child.Wait(), 0);
  host::interop::FileDescriptor conn(Accept());
  EXPECT_EQ(AccessText([&] { SocketPeers::Read(conn.Get()); }),
            "The peer's credential or audit token can't be read.");
}

TEST_F(PeerReadTest, WhereTheKernelKeepsNoSessionOnlyARecordOfTheProcessGivesOne) {
  std::ifstream sessionid("/proc/self/sessionid");
  uint32_t own = 0;
  sessionid >> own;
  if (own != kAuditIdUnset) GTEST_SKIP() << "the kernel keeps audit sessions here";
  const uint64_t start = platform::process::ProcessReadings::StartTime(::getpid()).value();
  SocketPeers::SetProcessSessionSource([start](int32_t pid, uint64_t start_time) {
    if (pid == ::getpid() && start_time == start) return std::optional<int32_t>(100007);
    return std::optional<int32_t>();
  });
  int client = ConnectUnix(path_);
  ASSERT_GE(client, 0);
  host::interop::FileDescriptor c(client);
  host::interop::FileDescriptor conn(Accept());
  SocketCaller caller = SocketPeers::Read(conn.Get());
  EXPECT_EQ(caller.AuditSessionId, 100007);
  EXPECT_EQ(caller.ProcessId, ::getpid());
  // A process the stand-ins didn't start is in no session.
  SocketPeers::SetProcessSessionSource([](int32_t, uint64_t) { return std::optional<int32_t>(); });
  EXPECT_EQ(SocketPeers::Read(conn.Get()).AuditSessionId, -1);
}

TEST(SocketPeers, OnlyUnixSockets) {
  host::interop::FileDescriptor tcp(::socket(AF_INET, SOCK_STREAM, 0));
  EXPECT_EQ(AccessText([&] { SocketPeers::Read(tcp.Get()); }),
            "The peer of a socket other than a Unix domain socket can't be read.");
}

}  // namespace
}  // namespace trd::daemon::ipc
