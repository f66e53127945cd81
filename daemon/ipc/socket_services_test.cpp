#include "daemon/ipc/socket_services.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/test_wait.h"
#include "daemon/host/logging/logger.h"
#include "daemon/ipc/testing/peer_process.h"
#include "daemon/ipc/testing/run_async.h"

namespace trd::daemon::ipc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::console::FakeConsoleStore;

SocketCaller Caller(uint32_t euid, int32_t session) {
  SocketCaller c;
  c.EffectiveUserId = euid;
  c.ProcessId = 77;
  c.AuditSessionId = session;
  return c;
}

TEST(CompanionPeers, ReadsTheConsoleEveryTime) {
  FakeConsoleStore console;
  bool endpoint = true;
  CompanionPeers peers([&] { return ReadConsoleSignIn(console); },
                       [&](const SocketCaller&) { return endpoint; });
  EXPECT_EQ(peers.Check(Caller(501, 9)), CallerCheck::WrongSession);  // login window
  console.SetSignedIn("alice", 501, 9);
  EXPECT_EQ(peers.Check(Caller(501, 9)), CallerCheck::Allowed);
  EXPECT_EQ(peers.Check(Caller(502, 9)), CallerCheck::WrongAccount);
  EXPECT_EQ(peers.Check(Caller(501, 8)), CallerCheck::WrongSession);
  endpoint = false;
  EXPECT_EQ(peers.Check(Caller(501, 9)), CallerCheck::WrongProcess);
  console.SetFailing("unreadable");
  EXPECT_EQ(peers.Check(Caller(501, 9)), CallerCheck::WrongSession);
  EXPECT_EQ(console.reads(), 6);
}

// Collects the log lines of the services.
class Lines : public host::logging::LogSink {
 public:
  void Write(const host::logging::LogEntry& e) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::to_string(e.event_id) + " " + std::string(e.message));
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The control socket's service on a directory of its own, started on a thread of its own.
class ControlSocketServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the daemon directory is root's";
    char tmpl[] = "/tmp/trd-control-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::chmod(root_.c_str(), 0755);
    auto directory = host::SocketDirectory::Open(root_ + "/daemon", 0);
    host::logging::LoggerFactory loggers(lines_, host::logging::LogLevel::Debug);
    service_ = std::make_shared<ControlSocketService>(io_.get_executor(), directory, loggers);
    runner_ = std::thread([this] { io_.run(); });
    asio::co_spawn(io_, service_->StartAsync({}), asio::use_future).get();
    path_ = directory->PathOf("control.sock");
  }
  void TearDown() override {
    Stop();
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }
  void Stop() {
    if (!runner_.joinable()) return;
    asio::co_spawn(io_, service_->StopAsync({}), asio::use_future).get();
    io_.stop();
    runner_.join();
  }

  std::string root_;
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
  asio::io_context io_;
  // Keeps run() going until the test stops it; without work queued it would return at once.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::shared_ptr<ControlSocketService> service_;
  std::thread runner_;
  std::string path_;
};

TEST_F(ControlSocketServiceTest, HandshakeForRootAndNothingForOthers) {
  std::this_thread::sleep_for(50ms);

  // Root: Hello, then the Welcome, then the end of the connection.
  int fd = testing::ConnectUnix(path_);
  ASSERT_GE(fd, 0);
  pb::ControlRequest hello;
  hello.mutable_hello()->set_protocol_version(7);
  testing::WriteAll(fd, testing::FrameOf(hello));
  pb::ControlResponse welcome;
  welcome.mutable_welcome()->set_protocol_version(1);
  EXPECT_EQ(testing::ReadToEnd(fd), testing::FrameOf(welcome));
  ::close(fd);

  // Another user can't even open the 0600 socket; a root process that drops to
  // that user once admitted is caught by the second reading, after its Hello.
  // The child of a threaded process allocates nothing: the frame is made before the fork.
  const auto hello_frame = testing::FrameOf(hello);
  testing::PeerProcess other([&] {
    int c = testing::ConnectUnix(path_);
    std::this_thread::sleep_for(300ms);
    if (!testing::DropTo(testing::kNobody)) return 2;
    if (c < 0) return 3;
    testing::WriteAll(c, hello_frame);
    char byte;
    return ::read(c, &byte, 1) <= 0 ? 0 : 4;
  });
  EXPECT_EQ(other.Wait(), 0);
  testing::PeerProcess denied([&] {
    if (!testing::DropTo(testing::kNobody)) return 2;
    return testing::ConnectUnix(path_) < 0 && errno == EACCES ? 0 : 5;
  });
  EXPECT_EQ(denied.Wait(), 0);

  Stop();
  std::vector<std::string> got = lines_->Get();
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[0], "101 Control socket listening.");
  EXPECT_EQ(got[1], "106 Control connection closed without a reply: Accepted.");
  EXPECT_EQ(got[2], "105 Control connection rejected: TokenUnreadable.");
}

// A flood of refused connections leaves one line of its kind, so the log keeps its history.
TEST_F(ControlSocketServiceTest, RefusalsOfAKindAreLoggedOncePerMinute) {
  // Four connections waiting for their Hello fill the socket; the accept loop takes connections
  // in order, so the twenty after them are refused as busy.
  std::vector<int> holders;
  for (int i = 0; i < 4; ++i) holders.push_back(testing::ConnectUnix(path_));
  for (int i = 0; i < 20; ++i) {
    int fd = testing::ConnectUnix(path_);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(testing::ReadToEnd(fd), "");
    ::close(fd);
  }
  for (int fd : holders) ::close(fd);
  // Served again once the holders' slots are free.
  pb::ControlRequest hello;
  hello.mutable_hello()->set_protocol_version(1);
  EXPECT_TRUE(base::testing::WaitUntil([&] {
    int fd = testing::ConnectUnix(path_);
    testing::WriteAll(fd, testing::FrameOf(hello));
    bool welcomed = !testing::ReadToEnd(fd).empty();
    ::close(fd);
    return welcomed;
  }));

  Stop();
  std::vector<std::string> got = lines_->Get();
  EXPECT_EQ(std::count(got.begin(), got.end(),
                       "102 Control connection refused as it was accepted: Busy, Allowed."),
            1);
}

}  // namespace
}  // namespace trd::daemon::ipc
