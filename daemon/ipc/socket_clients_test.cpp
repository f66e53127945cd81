#include "daemon/ipc/socket_clients.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "Ipc/local_ipc.pb.h"
#include "daemon/ipc/frame_stream.h"
#include "daemon/ipc/testing/peer_process.h"
#include "daemon/ipc/testing/run_async.h"

namespace trd::daemon::ipc {
namespace {

using namespace std::chrono_literals;
using testing::kNobody;
using Server = testing::OneClientServer;

class SocketClientsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a server of another user";
    char tmpl[] = "/tmp/trd-client-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0777);
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::string dir_;
  boost::asio::io_context io_;
};

TEST_F(SocketClientsTest, AServerThatIsntRootsGetsNothing) {
  std::string path = dir_ + "/control.sock";
  Server server(path, kNobody);
  try {
    testing::RunAsync(io_, [&]() -> boost::asio::awaitable<void> {
      auto socket =
          co_await SocketClients::ConnectAsync(path, &SocketChannelPolicy::CheckServer, 2s, {});
      ::tovanremotedesktop::ipc::v1::ControlRequest hello;
      hello.mutable_hello()->set_protocol_version(1);
      co_await FrameStream::WriteAsync(socket, hello, 64, {});  // never reached
    }());
    FAIL() << "connected to another user's server";
  } catch (const UntrustedSocketServerException& e) {
    EXPECT_EQ(std::string(e.what()), "The server at " + path + " isn't root's.");
  }
  EXPECT_EQ(server.Wait(), 0);  // it saw its client close without a byte
}

TEST_F(SocketClientsTest, RootsServerPasses) {
  std::string path = dir_ + "/control.sock";
  Server server(path, 0);
  testing::RunAsync(io_, [&]() -> boost::asio::awaitable<void> {
    auto socket =
        co_await SocketClients::ConnectAsync(path, &SocketChannelPolicy::CheckServer, 2s, {});
    EXPECT_TRUE(socket.is_open());
  }());
  EXPECT_EQ(server.Wait(), 0);
}

TEST_F(SocketClientsTest, ConnectFailuresAndArguments) {
  auto connect = [&](std::chrono::seconds timeout) -> boost::asio::awaitable<void> {
    (void)co_await SocketClients::ConnectAsync(dir_ + "/none.sock",
                                               &SocketChannelPolicy::CheckServer, timeout, {});
  };
  EXPECT_THROW(testing::RunAsync(io_, connect(1s)), boost::system::system_error);
  EXPECT_THROW(testing::RunAsync(io_, connect(0s)), host::interop::ArgumentException);
}

}  // namespace
}  // namespace trd::daemon::ipc
