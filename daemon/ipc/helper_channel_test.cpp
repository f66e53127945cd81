#include "daemon/ipc/helper_channel.h"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/steady_timer.hpp>

#include "daemon/ipc/testing/run_async.h"

namespace trd::daemon::ipc {
namespace {

using namespace std::chrono_literals;
using testing::Frame;
using testing::FrameOf;
using testing::RunAsync;
using testing::SocketPair;

std::string ErrorText(const std::exception_ptr& e) {
  if (!e) return "";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  }
}

pb::HelperToService Hello(uint32_t version) {
  pb::HelperToService m;
  m.mutable_hello()->set_protocol_version(version);
  return m;
}

pb::HelperToService Health(std::vector<int> faults = {}) {
  pb::HelperToService m;
  auto* h = m.mutable_health();
  for (int f : faults) h->add_faults(static_cast<pb::HelperFault>(f));
  return m;
}

pb::HelperToService VideoFrame() {
  pb::HelperToService m;
  m.mutable_video_frame()->set_access_unit(std::string("\x00\x00\x01\x41\x9A", 5));
  return m;
}

struct AcceptRun {
  ChannelAccept accept;
  std::string written;  // what the daemon wrote
  int checks = 0;
};

AcceptRun Accept(
    IpcChannel channel, const std::string& peer_bytes, bool end = true,
    std::function<CallerCheck()> check = [] { return CallerCheck::Allowed; },
    std::chrono::milliseconds limit = 5000ms) {
  boost::asio::io_context io;
  SocketPair pair(io);
  pair.PeerWrite(peer_bytes, end);
  AcceptRun run;
  auto counted = [&] {
    ++run.checks;
    return check();
  };
  run.accept =
      RunAsync(io, Handshake::AcceptAsync(channel, pair.daemon, pair.daemon,
                                          std::function<CallerCheck()>(counted), limit, {}));
  pair.daemon.shutdown(boost::asio::socket_base::shutdown_send);
  run.written = pair.PeerReadAll();
  return run;
}

TEST(HelperAccept, AcceptsVersionOneAndAnswersWelcome) {
  AcceptRun run = Accept(IpcChannel::Helper, FrameOf(Hello(1)));
  EXPECT_EQ(run.accept.Outcome, ChannelAcceptOutcome::Accepted);
  pb::ServiceToHelper welcome;
  welcome.mutable_welcome()->set_protocol_version(1);
  EXPECT_EQ(run.written, FrameOf(welcome));
  EXPECT_EQ(run.checks, 1);
}

TEST(HelperAccept, RefusalsWriteNothing) {
  struct Case {
    IpcChannel channel;
    std::string bytes;
    CallerCheck check;
    ChannelAcceptOutcome outcome;
    CallerCheck verdict;
    std::string error;
  } cases[] = {
      {IpcChannel::Helper, "", CallerCheck::Allowed, ChannelAcceptOutcome::ProtocolViolation,
       CallerCheck::Allowed, "The first message isn't Hello."},
      {IpcChannel::Helper, FrameOf(Health()), CallerCheck::Allowed,
       ChannelAcceptOutcome::ProtocolViolation, CallerCheck::Allowed,
       "The first message isn't Hello."},
      {IpcChannel::Helper, Frame(std::string(65, 'a')), CallerCheck::Allowed,
       ChannelAcceptOutcome::ProtocolViolation, CallerCheck::Allowed,
       "Frame is 65 bytes, over the 64-byte limit."},
      {IpcChannel::Helper, FrameOf(Hello(2)), CallerCheck::Allowed,
       ChannelAcceptOutcome::VersionMismatch, CallerCheck::Allowed, ""},
      {IpcChannel::Indicator, Frame(std::string("\x0A\x00", 2)), CallerCheck::Allowed,
       ChannelAcceptOutcome::VersionMismatch, CallerCheck::Allowed, ""},
      {IpcChannel::Helper, FrameOf(Hello(1)), CallerCheck::WrongProcess,
       ChannelAcceptOutcome::CallerRejected, CallerCheck::WrongProcess, ""},
  };
  for (const Case& c : cases) {
    AcceptRun run = Accept(c.channel, c.bytes, true, [&] { return c.check; });
    EXPECT_EQ(run.accept.Outcome, c.outcome) << LogName(c.outcome);
    EXPECT_EQ(run.accept.Caller, c.verdict);
    EXPECT_EQ(ErrorText(run.accept.Error), c.error);
    EXPECT_EQ(run.written, "");
  }
}

TEST(HelperAccept, CompanionTakesAnyVersionAndAnswersTwo) {
  pb::CompanionToService hello;
  hello.mutable_hello()->set_protocol_version(2);
  AcceptRun run = Accept(IpcChannel::Companion, FrameOf(hello));
  EXPECT_EQ(run.accept.Outcome, ChannelAcceptOutcome::Accepted);
  pb::ServiceToCompanion welcome;
  welcome.mutable_welcome()->set_protocol_version(2);
  EXPECT_EQ(run.written, FrameOf(welcome));
}

TEST(HelperAccept, AnUnreadableCallerIsTokenUnreadable) {
  AcceptRun run = Accept(IpcChannel::Helper, FrameOf(Hello(1)), true, []() -> CallerCheck {
    throw host::interop::AccessDeniedException(
        "The peer's credential or audit token can't be read.");
  });
  EXPECT_EQ(run.accept.Outcome, ChannelAcceptOutcome::CallerRejected);
  EXPECT_EQ(run.accept.Caller, CallerCheck::TokenUnreadable);
  EXPECT_EQ(ErrorText(run.accept.Error), "The peer's credential or audit token can't be read.");
  EXPECT_EQ(run.written, "");
}

TEST(HelperAccept, SilenceTimesOutAndAStallMidFrameToo) {
  for (const std::string& bytes : {std::string(), std::string("\x02\x00\x00\x00\x0A", 5)}) {
    auto started = std::chrono::steady_clock::now();
    AcceptRun run = Accept(
        IpcChannel::Helper, bytes, false, [] { return CallerCheck::Allowed; }, 200ms);
    EXPECT_EQ(run.accept.Outcome, ChannelAcceptOutcome::TimedOut);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
    EXPECT_EQ(run.checks, 0);
    EXPECT_EQ(run.written, "");
  }
}

TEST(HelperAccept, TheDaemonsOwnCancellationIsRaised) {
  boost::asio::io_context io;
  SocketPair pair(io);
  base::CancellationSource stop(100ms);
  EXPECT_THROW(RunAsync(io, Handshake::AcceptAsync(
                                IpcChannel::Helper, pair.daemon, pair.daemon,
                                std::function<CallerCheck()>([] { return CallerCheck::Allowed; }),
                                5s, stop.Token())),
               boost::system::system_error);
}

// The read loop against a peer thread that writes `script` (bytes, then a pause).
struct ReadRun {
  HelperEnd end;
  std::vector<std::string> seen;
  std::chrono::steady_clock::duration elapsed{};
};

ReadRun Read(std::vector<std::pair<std::string, std::chrono::milliseconds>> script,
             std::chrono::milliseconds liveness, bool close = true,
             std::chrono::milliseconds handling = 0ms) {
  boost::asio::io_context io;
  SocketPair pair(io);
  std::thread writer([&] {
    for (auto& [bytes, pause] : script) {
      pair.PeerWrite(bytes, false);
      std::this_thread::sleep_for(pause);
    }
    if (close) ::shutdown(pair.peer.native_handle(), SHUT_WR);
  });
  ReadRun run;
  HelperChannel::OnMessage on_message =
      [&](const pb::HelperToService& m, base::CancellationToken) -> boost::asio::awaitable<void> {
    run.seen.push_back(m.ShortDebugString());
    if (handling > 0ms) {
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, handling);
      co_await t.async_wait(boost::asio::use_awaitable);
    }
  };
  auto started = std::chrono::steady_clock::now();
  run.end = RunAsync(io, HelperChannel::ReadAsync(pair.daemon, on_message, liveness, {}));
  run.elapsed = std::chrono::steady_clock::now() - started;
  pair.daemon.close();
  writer.join();
  return run;
}

TEST(HelperRead, HandsMessagesOnInOrderUntilClosed) {
  pb::HelperToService desktop;
  desktop.mutable_desktop_changed()->set_desktop(pb::INPUT_DESKTOP_DEFAULT);
  desktop.mutable_desktop_changed()->set_sequence(4);
  ReadRun run = Read({{FrameOf(Health({3})) + FrameOf(desktop) + FrameOf(VideoFrame()), 0ms}},
                     5000ms, true, 20ms);
  EXPECT_EQ(run.end.Reason, HelperEndReason::Closed);
  EXPECT_FALSE(run.end.Error);
  ASSERT_EQ(run.seen.size(), 3u);
  EXPECT_EQ(run.seen[0], "health { faults: HELPER_FAULT_CAPTURE_UNAVAILABLE }");
  EXPECT_EQ(run.seen[1], "desktop_changed { desktop: INPUT_DESKTOP_DEFAULT sequence: 4 }");
  EXPECT_EQ(run.seen[2].substr(0, 11), "video_frame");
}

TEST(HelperRead, HealthKeepsItAliveAndNothingElseDoes) {
  std::vector<std::pair<std::string, std::chrono::milliseconds>> healthy, video_only;
  // The window is many times the writer's pauses, so a loaded machine's late wake-ups don't
  // reach it; the video goes on for longer than the window.
  for (int i = 0; i < 8; ++i) healthy.push_back({FrameOf(Health()), 100ms});
  for (int i = 0; i < 100; ++i) video_only.push_back({FrameOf(VideoFrame()), 50ms});
  ReadRun alive = Read(healthy, 2000ms);
  EXPECT_EQ(alive.end.Reason, HelperEndReason::Closed);
  EXPECT_EQ(alive.seen.size(), 8u);

  ReadRun hung = Read(video_only, 2000ms);
  EXPECT_EQ(hung.end.Reason, HelperEndReason::Hung);
  EXPECT_FALSE(hung.end.Error);
  EXPECT_GE(hung.elapsed, 2000ms);
  EXPECT_GE(hung.seen.size(), 3u);
  EXPECT_LT(hung.seen.size(), video_only.size()) << "ended while the video still came";
}

TEST(HelperRead, HandlingTimeCountsAgainstTheWindow) {
  ReadRun run = Read({{FrameOf(VideoFrame()) + FrameOf(VideoFrame()), 0ms}}, 150ms, false, 200ms);
  EXPECT_EQ(run.end.Reason, HelperEndReason::Hung);
  EXPECT_EQ(run.seen.size(), 1u);  // found hung before the second read
}

TEST(HelperRead, ProtocolViolations) {
  std::string unknown_only = Frame(std::string("\xA0\x01\x01", 3));  // field 20 only: no case set
  std::string oversize("\x01\x00\x80\x00", 4);                       // 8,388,609
  struct Case {
    std::string bytes;
    std::string error;
  } cases[] = {
      {FrameOf(Health({5, 5})), ""},
      {FrameOf(Health({10})), ""},
      {FrameOf(Hello(1)), ""},
      {unknown_only, ""},
      {std::string("\x00\x00\x00\x00", 4), "Frame is empty."},
      {oversize, "Frame is 8388609 bytes, over the 8388608-byte limit."},
      {std::string("\x10\x00\x00\x00\x12\x00", 6), "Stream ended inside a frame body."},
      {std::string("\x10\x00", 2), "Stream ended inside a frame header."},
  };
  for (const Case& c : cases) {
    ReadRun run = Read({{FrameOf(Health()) + c.bytes, 0ms}}, 5000ms);
    EXPECT_EQ(run.end.Reason, HelperEndReason::ProtocolViolation) << c.error;
    EXPECT_EQ(ErrorText(run.end.Error), c.error);
    EXPECT_EQ(run.seen.size(), 1u);  // nothing of the bad message is passed on
  }
}

TEST(HelperRead, ASocketFailureIsDisconnected) {
  boost::asio::io_context io;
  SocketPair pair(io);
  // The peer leaves data unread and closes: the daemon's next read is reset.
  ::write(pair.daemon.native_handle(), "x", 1);
  pair.PeerWrite(FrameOf(Health()), false);
  pair.peer.close();
  HelperEnd end =
      RunAsync(io, HelperChannel::ReadAsync(pair.daemon,
                                            [](const pb::HelperToService&, base::CancellationToken)
                                                -> boost::asio::awaitable<void> { co_return; },
                                            5s, {}));
  EXPECT_EQ(end.Reason, HelperEndReason::Disconnected);
  EXPECT_TRUE(end.Error);
}

TEST(HelperRead, AHandlerFailureIsRaised) {
  boost::asio::io_context io;
  SocketPair pair(io);
  pair.PeerWrite(FrameOf(Health()));
  EXPECT_THROW(RunAsync(io, HelperChannel::ReadAsync(
                                pair.daemon,
                                [](const pb::HelperToService&,
                                   base::CancellationToken) -> boost::asio::awaitable<void> {
                                  throw std::logic_error("sink broke");
                                  co_return;
                                },
                                5s, {})),
               std::logic_error);
}

}  // namespace
}  // namespace trd::daemon::ipc
