// The agent's connection against the daemon's own end of "helper.sock": its
// socket listener and helper channel, in this process, on a socket directory in
// a temporary folder.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <future>
#include <thread>

#include "agent/shared/helper_session.h"
#include "agent/shared/test_peers.h"
#include "base/test_wait.h"
#include "daemon/host/socket_directory.h"
#include "daemon/ipc/helper_channel.h"
#include "daemon/ipc/socket_listener.h"

namespace trd::agent::shared {
namespace {

namespace asio = boost::asio;
namespace ipc = trd::daemon::ipc;
namespace pb = tovanremotedesktop::ipc::v1;
using namespace std::chrono_literals;

class NullSink final : public HelperLogSink {
 public:
  bool write(std::string_view) override { return true; }
};

// What the daemon's side saw of one connection.
struct DaemonSide {
  std::mutex m;
  std::optional<ipc::ChannelAcceptOutcome> accept;
  std::optional<ipc::HelperEndReason> end;
  std::vector<std::vector<int>> healths;
  std::vector<pb::HelperToService> messages;

  // Waits until `done` holds for what the side saw.
  template <class P>
  bool WaitFor(P done) {
    return base::testing::WaitUntil([&] {
      std::lock_guard g(m);
      return done();
    });
  }
};

class DaemonEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::IsRoot()) GTEST_SKIP() << "the daemon's socket directory is root's";
    ::chmod(dir_.path().c_str(), 0755);
    directory_ = daemon::host::SocketDirectory::Open(dir_.path() + "/daemon", 0);
    work_.emplace(io_.get_executor());
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    if (listener_) asio::co_spawn(io_, listener_->DisposeAsync(), asio::use_future).get();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // Serves "helper.sock" as the daemon does: handshake, then the agent's messages
  // until the connection ends, with `liveness` as the window that only health
  // renews.
  void Listen(std::chrono::steady_clock::duration liveness,
              ipc::CallerCheck verdict = ipc::CallerCheck::Allowed) {
    listener_ = ipc::SocketListener::Start(
        io_.get_executor(), directory_, ipc::IpcChannel::Helper,
        [](const ipc::SocketCaller&) { return ipc::CallerCheck::Allowed; },
        [this, liveness, verdict](ipc::UnixSocket& socket, ipc::SocketCaller,
                                  base::CancellationToken token) -> asio::awaitable<void> {
          const ipc::HelperAccept accept = co_await ipc::HelperChannel::AcceptAsync(
              socket, socket, [verdict] { return verdict; }, ipc::HelperChannel::kHandshakeTimeout,
              token);
          {
            std::lock_guard g(side_.m);
            side_.accept = accept.Outcome;
          }
          if (accept.Outcome != ipc::ChannelAcceptOutcome::Accepted) co_return;
          ipc::HelperChannel::OnMessage on_message =
              [this](const pb::HelperToService& m,
                     base::CancellationToken) -> asio::awaitable<void> {
            {
              std::lock_guard g(side_.m);
              side_.messages.push_back(m);
              if (m.has_health())
                side_.healths.emplace_back(m.health().faults().begin(), m.health().faults().end());
            }
            co_return;
          };
          const ipc::HelperEnd end =
              co_await ipc::HelperChannel::ReadAsync(socket, on_message, liveness, token);
          {
            std::lock_guard g(side_.m);
            side_.end = end.Reason;
          }
        },
        [](const ipc::SocketRefusal&) {}, [](std::exception_ptr) {});
  }

  HelperConnection::Opened Open() {
    const std::string path = directory_->PathOf("helper.sock");
    return HelperConnection::open(
        [path] { return UnixSocket::connect(path, trd::ipc::IpcLimits::handshakeTimeout); },
        HelperConnection::serverUserID,
        [this](std::shared_ptr<UnixSocket> s) {
          return HelperSession::Make(std::move(s), std::make_shared<HelperOutbox>(), health_,
                                     scheduler_, log_);
        },
        nullptr, log_);
  }

  std::future<SessionEnd> Start(const std::shared_ptr<HelperSession>& session) {
    auto ended = std::make_shared<std::promise<SessionEnd>>();
    session->start([](const DaemonMessage&) {}, [ended](SessionEnd e) { ended->set_value(e); });
    return ended->get_future();
  }

  testing::TempDir dir_;
  std::shared_ptr<daemon::host::SocketDirectory> directory_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::shared_ptr<ipc::SocketListener> listener_;
  DaemonSide side_;
  std::shared_ptr<ManualDeadlineScheduler> scheduler_ =
      std::make_shared<ManualDeadlineScheduler>(UptimeInstant(std::chrono::nanoseconds(1)));
  std::shared_ptr<HelperHealthState> health_ = std::make_shared<HelperHealthState>();
  HelperLog log_{
      std::make_unique<NullSink>(),
      HelperLog::maxBytesPerProcess,
      1,
      nullptr,
      HelperLog::queueCapacity,
      std::make_shared<UptimeDeadlineScheduler>(std::make_shared<base::SerialQueue>("log flush"))};
};

TEST_F(DaemonEndToEndTest, HandshakeHealthAndAnOrderlyClose) {
  Listen(ipc::HelperChannel::kLivenessTimeout);
  auto opened = Open();
  ASSERT_TRUE(opened.session) << Name(opened.ended.value_or(SessionEnd::closed));
  EXPECT_TRUE(side_.WaitFor([&] { return side_.accept == ipc::ChannelAcceptOutcome::Accepted; }));
  auto ended = Start(opened.session);

  scheduler_->advance(std::chrono::nanoseconds());  // first beat at once
  EXPECT_TRUE(side_.WaitFor([&] { return side_.healths.size() == 1; }));
  scheduler_->advance(trd::ipc::IpcLimits::helperHealthInterval);
  EXPECT_TRUE(side_.WaitFor([&] { return side_.healths.size() == 2; }));
  health_->set(HelperFault::noH264Encoder, "VideoEncoder");
  scheduler_->advance(std::chrono::nanoseconds());  // a change is sent at once
  EXPECT_TRUE(side_.WaitFor([&] { return side_.healths.size() == 3; }));
  opened.session->outbox()->post(HelperMessage::videoFormat(1920, 1080));
  EXPECT_TRUE(side_.WaitFor([&] { return side_.messages.size() == 4; }));
  {
    std::lock_guard g(side_.m);
    EXPECT_EQ(side_.healths.back(), std::vector<int>{pb::HELPER_FAULT_NO_H264_ENCODER});
    EXPECT_EQ(side_.messages.back().video_format().width(), 1920u);
  }

  opened.session->close();
  EXPECT_EQ(ended.get(), SessionEnd::closed);
  EXPECT_TRUE(side_.WaitFor([&] { return side_.end.has_value(); }));
  EXPECT_EQ(side_.end, ipc::HelperEndReason::Closed);
  EXPECT_EQ(ExitCode(SessionEnd::closed), HelperExitCode::serviceClosed);
}

TEST_F(DaemonEndToEndTest, DaemonEndsAnAgentThatStopsSendingHealth) {
  // The daemon's window is cut from 10 s to keep the test short; the agent's
  // clock does not move, so after its first beat it stays silent.
  Listen(300ms);
  auto opened = Open();
  ASSERT_TRUE(opened.session);
  auto ended = Start(opened.session);
  scheduler_->advance(std::chrono::nanoseconds());
  EXPECT_TRUE(side_.WaitFor([&] { return side_.end.has_value(); }));
  EXPECT_EQ(side_.end, ipc::HelperEndReason::Hung);
  // The daemon closed the connection at a frame boundary: an orderly end.
  EXPECT_EQ(ended.get(), SessionEnd::closed);
}

TEST_F(DaemonEndToEndTest, AgentThatKeepsBeatingStaysConnected) {
  Listen(1'500ms);
  auto opened = Open();
  ASSERT_TRUE(opened.session);
  auto ended = Start(opened.session);
  // Beats well inside the window, for longer than the window: the agent's clock
  // is driven here in real time.
  for (int i = 0; i < 20; ++i) {
    scheduler_->advance(trd::ipc::IpcLimits::helperHealthInterval);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(side_.WaitFor([&] { return side_.healths.size() >= 20; }));
  {
    std::lock_guard g(side_.m);
    EXPECT_FALSE(side_.end.has_value());
  }
  opened.session->close();
  EXPECT_EQ(ended.get(), SessionEnd::closed);
}

TEST_F(DaemonEndToEndTest, DaemonThatRejectsTheCallerRefusesTheHandshake) {
  Listen(ipc::HelperChannel::kLivenessTimeout, ipc::CallerCheck::WrongProcess);
  const auto opened = Open();
  EXPECT_FALSE(opened.session);
  EXPECT_EQ(opened.ended, SessionEnd::refused);
  EXPECT_EQ(RawValue(ExitCode(*opened.ended)), 0);
}

TEST_F(DaemonEndToEndTest, NoDaemonListeningIsNoService) {
  const auto opened = Open();
  EXPECT_EQ(opened.ended, SessionEnd::noService);
  EXPECT_EQ(RawValue(ExitCode(*opened.ended)), 4);
}

}  // namespace
}  // namespace trd::agent::shared
