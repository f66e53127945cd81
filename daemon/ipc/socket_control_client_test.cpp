#include "daemon/ipc/socket_control_client.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "base/asio_cancellation.h"
#include "base/test_wait.h"
#include "daemon/ipc/frame_stream.h"
#include "daemon/ipc/testing/control_server.h"
#include "daemon/ipc/testing/peer_process.h"
#include "daemon/ipc/testing/run_async.h"
#include "daemon/remote/testing/session_fakes.h"

namespace trd::daemon::ipc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::ControlServer;

using StatusOutcome = SocketControlRequests::Outcome<std::optional<pb::StatusResponse>>;

// One status attempt of `client`, as the command line makes it.
asio::awaitable<std::optional<StatusOutcome>> StatusAttempt(SocketControlClient& client,
                                                            base::CancellationToken cancel = {}) {
  // Named, not converted: g++ 12 destroys a converted temporary argument of a coroutine twice.
  SocketControlRequests::Request<std::optional<pb::StatusResponse>> status =
      [](SocketControlClient& c, SocketControlClient::Duration timeout,
         base::CancellationToken token) { return c.RequestStatusAsync(timeout, token); };
  return SocketControlRequests::TryOnceAsync(client, std::move(status), "status",
                                             std::move(cancel));
}

class SocketControlClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the client checks that the server is root's";
    char tmpl[] = "/tmp/trd-control-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0755);
    path_ = dir_ + "/control.sock";
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    work_.reset();
    if (thread_.joinable()) thread_.join();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  template <class T>
  T Run(asio::awaitable<T> op) {
    return asio::co_spawn(io_, std::move(op), asio::use_future).get();
  }

  // One status attempt as the command line makes it.
  std::optional<StatusOutcome> TryStatus(base::CancellationToken cancel = {}) {
    client_.emplace(ControlServer::ConnectTo(path_));
    return Run(StatusAttempt(*client_, cancel));
  }

  static ControlHandlers Handlers() {
    ControlHandlers h;
    h.Status = [] {
      pb::StatusResponse r;
      r.set_agent_version("1.2.3.4");
      return r;
    };
    h.Enroll = [](std::string, AccessKeyBytes,
                  base::CancellationToken) -> asio::awaitable<pb::EnrollOutcome> {
      co_return pb::ENROLL_OUTCOME_ENROLLED;
    };
    return h;
  }

  std::string dir_, path_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
  std::optional<SocketControlClient> client_;
};

ControlFailure FailureOf(const std::optional<StatusOutcome>& outcome) {
  if (!outcome || !std::holds_alternative<ControlFailure>(*outcome)) return {-1, "(no failure)"};
  return std::get<ControlFailure>(*outcome);
}

TEST_F(SocketControlClientTest, AnswersTheRequestAskedFor) {
  ControlServer server(path_, &Handlers);
  std::optional<StatusOutcome> outcome = TryStatus();
  ASSERT_TRUE(outcome);
  auto& status = std::get<std::optional<pb::StatusResponse>>(*outcome);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->agent_version(), "1.2.3.4");
  EXPECT_EQ(client_->Step(), ControlStep::WaitingForAnswer);

  SocketControlClient client(ControlServer::ConnectTo(path_));
  std::optional<pb::EnrollResponse> enrolled =
      Run(client.RequestEnrollAsync("token-1", std::nullopt, false, 5s, {}));
  ASSERT_TRUE(enrolled);
  EXPECT_EQ(enrolled->outcome(), pb::ENROLL_OUTCOME_ENROLLED);
  // Without an access-key handler the daemon keeps no key.
  std::optional<pb::AccessKeyResponse> key =
      Run(client.RequestAccessKeyAsync(std::nullopt, 5s, {}));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->outcome(), pb::ACCESS_KEY_OUTCOME_NOT_AVAILABLE);
}

TEST_F(SocketControlClientTest, NoDaemonIsNotReachableYet) {
  EXPECT_FALSE(TryStatus());  // no socket file
  EXPECT_EQ(client_->Step(), ControlStep::Connecting);
  {
    // A socket file nobody listens on.
    asio::local::stream_protocol::acceptor stale(io_);
    stale.open();
    stale.bind(asio::local::stream_protocol::endpoint(path_));
  }
  EXPECT_FALSE(TryStatus());
  EXPECT_EQ(client_->Step(), ControlStep::Connecting);
}

TEST_F(SocketControlClientTest, AServerThatIsntRootsIsSentNothing) {
  ::chmod(dir_.c_str(), 0777);
  testing::OneClientServer server(path_, testing::kNobody);
  ASSERT_TRUE(server.Listening());
  EXPECT_EQ(FailureOf(TryStatus()),
            (ControlFailure{5,
                            "Nothing was sent: the program listening isn't Tovan Remote "
                            "Desktop. Restart the computer, then try again."}));
  EXPECT_EQ(server.Wait(), 0);
}

TEST_F(SocketControlClientTest, ACallerWithoutRootIsToldToUseSudo) {
  ControlServer server(path_, &Handlers);
  testing::PeerProcess caller([&] {
    if (!testing::DropTo(testing::kNobody)) return 2;
    asio::io_context io;
    SocketControlClient client(ControlServer::ConnectTo(path_));
    std::optional<StatusOutcome> outcome = testing::RunAsync(io, StatusAttempt(client));
    return FailureOf(outcome) == ControlFailure{4, "Run this with sudo."} ? 0 : 1;
  });
  EXPECT_EQ(caller.Wait(), 0);
  EXPECT_EQ(server.Connections(), 0);
}

// A server that reads the Hello, then does `then` with the socket.
ControlServer::Serve Scripted(std::function<asio::awaitable<void>(UnixSocket&)> then) {
  return [then](UnixSocket socket) -> asio::awaitable<void> {
    try {
      co_await Handshake::ReadHelloAsync(socket, IpcChannel::Control, {});
      co_await then(socket);
    } catch (...) {
    }
  };
}

TEST_F(SocketControlClientTest, WhereTheConnectionEndsDecidesWhetherToTryAgain) {
  // Closed before the Welcome: nothing was sent, the daemon may still be starting.
  {
    ControlServer server(path_, Scripted([](UnixSocket&) -> asio::awaitable<void> { co_return; }));
    EXPECT_FALSE(TryStatus());
    EXPECT_EQ(client_->Step(), ControlStep::Handshake);
  }
  // Closed after the request was read: the answer is none, for the verb to describe.
  {
    ControlServer server(path_, Scripted([](UnixSocket& s) -> asio::awaitable<void> {
                           co_await Handshake::WriteWelcomeAsync(s, IpcChannel::Control, {});
                           co_await FrameStream::ReadAsync<pb::ControlRequest>(s, 65536, {});
                         }));
    std::optional<StatusOutcome> outcome = TryStatus();
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(std::get<std::optional<pb::StatusResponse>>(*outcome));
  }
  // Broken off with the request unread: the label's no-answer text.
  {
    ControlServer server(path_, Scripted([](UnixSocket& s) -> asio::awaitable<void> {
                           co_await Handshake::WriteWelcomeAsync(s, IpcChannel::Control, {});
                           co_await s.async_wait(UnixSocket::wait_read, asio::use_awaitable);
                           s.close();  // with data in its queue: the client's read fails
                         }));
    EXPECT_EQ(FailureOf(TryStatus()),
              (ControlFailure{1,
                              "Tovan Remote Desktop didn't answer the status request. Run "
                              "status to check it."}));
  }
  // A broken answer frame is no answer either.
  {
    ControlServer server(path_, Scripted([](UnixSocket& s) -> asio::awaitable<void> {
                           co_await Handshake::WriteWelcomeAsync(s, IpcChannel::Control, {});
                           co_await FrameStream::ReadAsync<pb::ControlRequest>(s, 65536, {});
                           const uint8_t junk[] = {3, 0, 0, 0, 0xff, 0xff, 0xff};
                           co_await asio::async_write(s, asio::buffer(junk), asio::use_awaitable);
                         }));
    EXPECT_EQ(FailureOf(TryStatus()).Code, 1);
  }
  // An answer of another kind counts as none.
  {
    ControlServer server(path_, Scripted([](UnixSocket& s) -> asio::awaitable<void> {
                           co_await Handshake::WriteWelcomeAsync(s, IpcChannel::Control, {});
                           co_await FrameStream::ReadAsync<pb::ControlRequest>(s, 65536, {});
                           pb::ControlResponse other;
                           other.mutable_update_hold()->set_outcome(pb::UPDATE_HOLD_OUTCOME_HELD);
                           co_await FrameStream::WriteAsync(s, other, 65536, {});
                         }));
    std::optional<StatusOutcome> outcome = TryStatus();
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(std::get<std::optional<pb::StatusResponse>>(*outcome));
  }
}

TEST_F(SocketControlClientTest, TheConnectLimitAndTheCallersCancellation) {
  // A connect that never finishes: the 5-second limit is the attempt's, so no answer yet.
  auto hanging = [this](SocketControlClient::Duration /*timeout*/,
                        base::CancellationToken cancel) -> asio::awaitable<UnixSocket> {
    base::CancellationSource limit = base::CancellationSource::CreateLinked(cancel, 20ms);
    asio::steady_timer never(io_, 1h);
    co_await never.async_wait(base::WithCancellation(limit.Token()));
    co_return UnixSocket(io_);
  };
  SocketControlClient client(hanging);
  EXPECT_FALSE(Run(StatusAttempt(client)));
  // The caller's own cancellation passes on.
  base::CancellationSource caller;
  caller.Cancel();
  EXPECT_THROW(Run(StatusAttempt(client, caller.Token())), boost::system::system_error);
}

// A daemon that hasn't yet taken the connections queued before this one is there but busy: the
// client waits for room in the queue within its connect limit and then counts it as not
// reachable yet, never as a program that isn't the daemon.
TEST_F(SocketControlClientTest, ADaemonWithAFullQueueIsBusyNotAnImpostor) {
  base::UniqueDescriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::chmod(path_.c_str(), 0600);
  // A queue of none beyond the one that waits in it: the connection of root's below fills it.
  ASSERT_EQ(::listen(listener.Get(), 0), 0);
  base::UniqueDescriptor queued(testing::ConnectUnix(path_));
  ASSERT_TRUE(queued.Valid());

  // A connect limit of its own, short: the queue never gets room here.
  SocketControlRequests::Request<std::optional<pb::StatusResponse>> status =
      [](SocketControlClient& c, SocketControlClient::Duration, base::CancellationToken token) {
        return c.RequestStatusAsync(100ms, token);
      };
  client_.emplace(ControlServer::ConnectTo(path_));
  const std::optional<StatusOutcome> outcome =
      Run(SocketControlRequests::TryOnceAsync(*client_, status, "status", {}));
  EXPECT_FALSE(outcome) << FailureOf(outcome).Text;
  EXPECT_EQ(client_->Step(), ControlStep::Connecting);
}

TEST_F(SocketControlClientTest, ArgumentsAreCheckedBeforeConnecting) {
  int connects = 0;
  SocketControlClient client(
      [&](SocketControlClient::Duration, base::CancellationToken) -> asio::awaitable<UnixSocket> {
        ++connects;
        co_return UnixSocket(io_);
      });
  const uint8_t key[16] = {};
  const uint8_t short_key[15] = {};
  struct Case {
    std::function<asio::awaitable<void>()> call;
    std::string param;
  };
  auto enroll = [&](std::string token, SocketControlClient::Key k, bool remove) {
    return [&, token, k, remove]() -> asio::awaitable<void> {
      co_await client.RequestEnrollAsync(token, k, remove, 5s, {});
    };
  };
  const Case cases[] = {
      {enroll(std::string(1025, 't'), std::nullopt, false), "registrationToken"},
      {enroll("to ken", std::nullopt, false), "registrationToken"},
      {enroll("tok\x7f", std::nullopt, false), "registrationToken"},
      {enroll("", std::nullopt, false), "registrationToken"},
      {enroll("token", std::span<const uint8_t>(short_key), false), "accessKey"},
      {enroll("token", std::span<const uint8_t>(key), true), "removeAccessKey"},
      {[&]() -> asio::awaitable<void> {
         co_await client.RequestAccessKeyAsync(std::span<const uint8_t>(short_key), 5s, {});
       },
       "accessKey"},
      {[&]() -> asio::awaitable<void> {
         co_await client.RequestAccessKeyIfNoneAsync(std::nullopt, 5s, {});
       },
       "accessKey"},
  };
  for (const Case& c : cases) {
    try {
      Run(c.call());
      ADD_FAILURE() << "accepted, expected a failure for " << c.param;
    } catch (const host::interop::ArgumentException& e) {
      EXPECT_EQ(e.ParamName(), c.param);
    }
  }
  EXPECT_EQ(connects, 0);
}

TEST_F(SocketControlClientTest, AnAccessKeyHoldLastsUntilReleasedOrEndedByTheDaemon) {
  remote::testing::MemoryRegistry registry;
  std::chrono::steady_clock::duration limit = 1h;
  ControlServer server(path_, [&] {
    ControlHandlers h = Handlers();
    h.HoldForAccessKey = ControlHandlers::ForAccessKeyHold(registry.sessions);
    h.AccessKeyHoldLimit = limit;
    return h;
  });
  SocketControlClient client(ControlServer::ConnectTo(path_));

  std::optional<AccessKeyScreenHold> hold = Run(client.HoldForAccessKeyAsync(5s, {}));
  ASSERT_TRUE(hold);
  EXPECT_EQ(hold->Connected, 0u);
  EXPECT_TRUE(registry.sessions->AccessKeyShown());
  Run(hold->Release->DisposeAsync());
  EXPECT_TRUE(base::testing::WaitUntil([&] { return !registry.sessions->AccessKeyShown(); }));
  EXPECT_FALSE(hold->Lost.IsCancellationRequested());

  limit = 50ms;  // the daemon ends the next hold itself
  hold = Run(client.HoldForAccessKeyAsync(5s, {}));
  ASSERT_TRUE(hold);
  EXPECT_TRUE(base::testing::WaitUntil([&] { return hold->Lost.IsCancellationRequested(); }));
  Run(hold->Release->DisposeAsync());
  EXPECT_TRUE(base::testing::WaitUntil([&] { return server.Served() == 2; }));
  EXPECT_EQ(server.LastOutcome(), ControlOutcome::AccessKeyHoldServed);
}

TEST_F(SocketControlClientTest, AHoldTheDaemonDidntGrantIsNone) {
  ControlServer server(
      path_, Scripted([](UnixSocket& s) -> asio::awaitable<void> {
        co_await Handshake::WriteWelcomeAsync(s, IpcChannel::Control, {});
        co_await FrameStream::ReadAsync<pb::ControlRequest>(s, 65536, {});
        pb::ControlResponse answer;
        answer.mutable_access_key_hold()->set_active_session_count(3);  // outcome 0
        co_await FrameStream::WriteAsync(s, answer, 65536, {});
        // The client closes its end: the read ends.
        uint8_t byte;
        auto [ec, n] =
            co_await s.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
        EXPECT_EQ(n, 0u);
      }));
  SocketControlClient client(ControlServer::ConnectTo(path_));
  EXPECT_FALSE(Run(client.HoldForAccessKeyAsync(5s, {})));
}

}  // namespace
}  // namespace trd::daemon::ipc
