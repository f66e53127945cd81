#include "agent/shared/helper_session.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "Ipc/local_ipc.pb.h"
#include "agent/shared/proto_codec.h"
#include "agent/shared/test_peers.h"
#include "base/test_wait.h"

namespace trd::agent::shared {
namespace {

namespace pb = tovanremotedesktop::ipc::v1;
using Bytes = std::vector<uint8_t>;
using ::testing::HasSubstr;

// Log lines, collected.
class LogCapture {
 public:
  LogCapture()
      : lines_(std::make_shared<Shared>()),
        log_(std::make_unique<Sink>(lines_), HelperLog::maxBytesPerProcess, 1, nullptr,
             HelperLog::queueCapacity,
             std::make_shared<UptimeDeadlineScheduler>(
                 std::make_shared<base::SerialQueue>("log flush"))) {}
  HelperLog& log() { return log_; }
  std::string Text() {
    log_.flush(std::chrono::seconds(5));
    std::lock_guard g(lines_->m);
    return lines_->text;
  }
  int Count(const std::string& needle) {
    const std::string t = Text();
    int n = 0;
    for (size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  struct Shared {
    std::mutex m;
    std::string text;
  };
  struct Sink final : HelperLogSink {
    explicit Sink(std::shared_ptr<Shared> s) : s(std::move(s)) {}
    bool write(std::string_view bytes) override {
      std::lock_guard g(s->m);
      s->text += bytes;
      return true;
    }
    std::shared_ptr<Shared> s;
  };
  std::shared_ptr<Shared> lines_;
  HelperLog log_;
};

// The daemon's end of one connection, scripted by the test.
class DaemonEnd {
 public:
  explicit DaemonEnd(int fd) : fd_(fd) {}
  ~DaemonEnd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The next frame body, or none when nothing arrives within `ms`.
  std::optional<Bytes> ReadFrame(int ms = 5'000) {
    for (;;) {
      if (auto body = decoder_.next(ipc::IpcLimits::helperToServiceMaxBytes)) return body;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, ms) != 1) return std::nullopt;
      uint8_t buffer[65'536];
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return std::nullopt;
      decoder_.append(std::span<const uint8_t>(buffer, static_cast<size_t>(n)));
    }
  }
  std::optional<pb::HelperToService> ReadMessage(int ms = 5'000) {
    auto body = ReadFrame(ms);
    if (!body) return std::nullopt;
    pb::HelperToService m;
    EXPECT_TRUE(m.ParseFromArray(body->data(), static_cast<int>(body->size())));
    return m;
  }
  void SendRaw(const Bytes& bytes) {
    ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
  static Bytes Framed(const pb::ServiceToHelper& m) {
    const std::string s = m.SerializeAsString();
    return ipc::MessageFraming::frame(Bytes(s.begin(), s.end()), 1 << 20);
  }
  void Send(const pb::ServiceToHelper& m) { SendRaw(Framed(m)); }
  static pb::ServiceToHelper Welcome(uint32_t version = 1) {
    pb::ServiceToHelper m;
    m.mutable_welcome()->set_protocol_version(version);
    return m;
  }
  void Close() {
    ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  ipc::FrameDecoder decoder_;
};

// Parts that record what the router and the end handler call.
struct Calls {
  std::mutex m;
  std::vector<std::string> names;
  std::vector<DaemonMessage> messages;
  void Add(std::string n) {
    std::lock_guard g(m);
    names.push_back(std::move(n));
  }
  std::vector<std::string> Names() {
    std::lock_guard g(m);
    return names;
  }
};
struct RecordingVideo final : VideoControlling {
  explicit RecordingVideo(Calls& c) : c(c) {}
  void start(EncoderSettings) override { c.Add("video.start"); }
  void stop() override { c.Add("video.stop"); }
  void apply(EncoderSettings) override { c.Add("video.apply"); }
  void requestKeyframe() override { c.Add("video.requestKeyframe"); }
  Calls& c;
};
struct RecordingInput final : InputReceiving, InputInjecting {
  explicit RecordingInput(Calls& c) : c(c) {}
  void receive(InputEvent, uint32_t sequence) override {
    c.Add("input.receive " + std::to_string(sequence));
  }
  void videoStopped() override { c.Add("input.videoStopped"); }
  void inject(InputEvent) override { c.Add("injector.inject"); }
  void releaseAll() override { c.Add("injector.releaseAll"); }
  Calls& c;
};
struct RecordingGrants final : GrantsRequesting {
  explicit RecordingGrants(Calls& c) : c(c) {}
  void request(HelperGrant g) override {
    c.Add(std::string("grants.request ") + std::string(Name(g)));
  }
  Calls& c;
};

class SessionTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::string path = dir.File("helper.sock");
  int listener = testing::ListenOn(path);
  std::shared_ptr<ManualDeadlineScheduler> scheduler =
      std::make_shared<ManualDeadlineScheduler>(UptimeInstant(std::chrono::nanoseconds(1'000)));
  std::shared_ptr<HelperHealthState> health = std::make_shared<HelperHealthState>();
  LogCapture logs;

  ~SessionTest() override { ::close(listener); }

  HelperConnection::Opened Open(ConnectRetries* retries = nullptr, const std::string& to = {}) {
    const std::string target = to.empty() ? path : to;
    return HelperConnection::open(
        [&] { return UnixSocket::connect(target, std::chrono::seconds(5)); }, ::geteuid(),
        [&](std::shared_ptr<UnixSocket> s) {
          return HelperSession::Make(std::move(s), std::make_shared<HelperOutbox>(), health,
                                     scheduler, logs.log());
        },
        retries, logs.log());
  }
  std::future<HelperConnection::Opened> OpenAsync(ConnectRetries* retries = nullptr) {
    return std::async(std::launch::async, [this, retries] { return Open(retries); });
  }
  std::unique_ptr<DaemonEnd> Accept() {
    const int fd = ::accept(listener, nullptr, nullptr);
    EXPECT_GE(fd, 0);
    return std::make_unique<DaemonEnd>(fd);
  }
  // Connects, answers the Hello with a Welcome (followed by `after`), and
  // returns the accepted session.
  std::shared_ptr<HelperSession> Accepted(std::unique_ptr<DaemonEnd>& daemon,
                                          const Bytes& after = {}) {
    auto opened = OpenAsync();
    daemon = Accept();
    EXPECT_TRUE(daemon->ReadFrame());
    Bytes welcome = DaemonEnd::Framed(DaemonEnd::Welcome());
    welcome.insert(welcome.end(), after.begin(), after.end());
    daemon->SendRaw(welcome);
    auto result = opened.get();
    EXPECT_TRUE(result.session);
    return result.session;
  }
  // Starts the session with the recording parts and returns the future end.
  std::future<SessionEnd> Start(const std::shared_ptr<HelperSession>& session, Calls& calls) {
    auto ended = std::make_shared<std::promise<SessionEnd>>();
    auto video = std::make_shared<RecordingVideo>(calls);
    auto input = std::make_shared<RecordingInput>(calls);
    SessionRouter router(video, input, std::make_shared<RecordingGrants>(calls));
    session->start([router](const DaemonMessage& m) { router.route(m); },
                   [ended](SessionEnd e) { ended->set_value(e); });
    return ended->get_future();
  }
};

TEST_F(SessionTest, HelloOnTheWireAndWelcomeAccepted) {
  auto opened = OpenAsync();
  auto daemon = Accept();
  uint8_t hello[16];
  pollfd p{daemon->fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5'000), 1);
  ASSERT_EQ(::read(daemon->fd(), hello, sizeof hello), 8);
  EXPECT_EQ(Bytes(hello, hello + 8), (Bytes{0x04, 0x00, 0x00, 0x00, 0x0A, 0x02, 0x08, 0x01}));
  daemon->Send(DaemonEnd::Welcome());
  const auto result = opened.get();
  EXPECT_TRUE(result.session);
  EXPECT_EQ(result.ended, std::nullopt);
  EXPECT_THAT(logs.Text(), HasSubstr("  Information  1  Ipc  Connected.\n"));
  EXPECT_THAT(logs.Text(),
              HasSubstr("  Information  1  Ipc  Handshake accepted, protocol version 1.\n"));
}

TEST_F(SessionTest, HandshakeEnds) {
  struct Case {
    const char* what;
    std::function<void(DaemonEnd&)> daemon;
    SessionEnd end;
    const char* line;
  } cases[] = {
      {"closed without a word", [](DaemonEnd& d) { d.Close(); }, SessionEnd::refused,
       "  Information  1  Ipc  Handshake ended: refused.\n"},
      {"another version", [](DaemonEnd& d) { d.Send(DaemonEnd::Welcome(2)); },
       SessionEnd::versionMismatch, "  Warning  1  Ipc  Handshake ended: versionMismatch.\n"},
      {"a request before the Welcome",
       [](DaemonEnd& d) {
         pb::ServiceToHelper m;
         m.mutable_stop_video();
         d.Send(m);
       },
       SessionEnd::protocolViolation, "  Warning  1  Ipc  Handshake ended: protocolViolation.\n"},
      {"a partial frame, then closed",
       [](DaemonEnd& d) {
         d.SendRaw({5, 0, 0, 0, 1});
         d.Close();
       },
       SessionEnd::protocolViolation, "Handshake ended: protocolViolation."},
      {"an oversized frame",
       [](DaemonEnd& d) {
         d.SendRaw({0x01, 0x00, 0x01, 0x00});
       },
       SessionEnd::protocolViolation, "Handshake ended: protocolViolation."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto opened = OpenAsync();
    auto daemon = Accept();
    ASSERT_TRUE(daemon->ReadFrame());
    c.daemon(*daemon);
    const auto result = opened.get();
    EXPECT_FALSE(result.session);
    EXPECT_EQ(result.ended, c.end);
    EXPECT_THAT(logs.Text(), HasSubstr(c.line));
  }
  EXPECT_EQ(ExitCode(SessionEnd::refused), HelperExitCode::serviceClosed);
}

TEST_F(SessionTest, FrameAfterAHelloThatWasNotSentIsDisconnected) {
  std::unique_ptr<DaemonEnd> daemon;
  // The daemon stops reading before the Hello can be written, then answers anyway.
  const auto result = HelperConnection::open(
      [&] {
        auto s = UnixSocket::connect(path, std::chrono::seconds(5));
        daemon = Accept();
        ::shutdown(daemon->fd(), SHUT_RD);
        daemon->Send(DaemonEnd::Welcome());
        return s;
      },
      ::geteuid(),
      [&](std::shared_ptr<UnixSocket> s) {
        return HelperSession::Make(std::move(s), std::make_shared<HelperOutbox>(), health,
                                   scheduler, logs.log());
      },
      nullptr, logs.log());
  EXPECT_EQ(result.ended, SessionEnd::disconnected);
  EXPECT_THAT(logs.Text(),
              HasSubstr("  Warning  1  Ipc  Hello not sent: SocketFailure(call: \"write\", code: " +
                        std::to_string(EPIPE) + ").\n"));
  EXPECT_THAT(logs.Text(), HasSubstr("Handshake ended: disconnected."));
}

TEST_F(SessionTest, SilentDaemonIsDisconnectedAfterFiveSeconds) {
  auto opened = OpenAsync();
  auto daemon = Accept();
  ASSERT_TRUE(daemon->ReadFrame());
  ASSERT_TRUE(base::testing::WaitUntil([&] { return scheduler->pendingCount() != 0; }));
  scheduler->advance(std::chrono::milliseconds(4'999));
  EXPECT_EQ(opened.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  scheduler->advance(std::chrono::milliseconds(1));
  const auto result = opened.get();
  EXPECT_EQ(result.ended, SessionEnd::disconnected);
  EXPECT_THAT(logs.Text(),
              HasSubstr("  Warning  1  Ipc  No answer to Hello within 5.0 seconds.\n"));
  EXPECT_THAT(logs.Text(), HasSubstr("Handshake ended: disconnected."));
}

TEST_F(SessionTest, RoutesInOrderStartingWithWhatCameWithTheWelcome) {
  pb::ServiceToHelper start;
  start.mutable_start_video()->mutable_settings()->set_target_bitrate_bps(4'000'000);
  start.mutable_start_video()->mutable_settings()->set_max_frame_rate(30);
  std::unique_ptr<DaemonEnd> daemon;
  auto session = Accepted(daemon, DaemonEnd::Framed(start));
  Calls calls;
  auto ended = Start(session, calls);

  pb::ServiceToHelper m;
  m.set_desktop_sequence(3);
  m.mutable_pointer_move()->set_x(10);
  daemon->Send(m);
  m.Clear();
  m.mutable_request_grants()->set_grant(pb::HELPER_GRANT_SCREEN_RECORDING);
  daemon->Send(m);
  m.Clear();
  m.mutable_encoder_settings()->set_target_bitrate_bps(1'000'000);
  m.mutable_encoder_settings()->set_max_frame_rate(15);
  daemon->Send(m);
  m.Clear();
  m.mutable_keyframe_request();
  daemon->Send(m);
  m.Clear();
  m.mutable_stop_video();
  daemon->Send(m);
  daemon->Close();
  EXPECT_EQ(ended.get(), SessionEnd::closed);
  EXPECT_EQ(calls.Names(),
            (std::vector<std::string>{
                "video.start", "input.receive 3", "grants.request screenRecording", "video.apply",
                "video.requestKeyframe", "video.stop", "input.videoStopped"}));
  EXPECT_THAT(logs.Text(), HasSubstr("  Information  1  Ipc  Session ended: closed.\n"));
}

TEST_F(SessionTest, ViolationsDuringTheSession) {
  pb::ServiceToHelper far;
  far.mutable_pointer_move()->set_x(65'536);
  struct Case {
    Bytes bytes;
    bool thenClose;
    const char* line;
  } cases[] = {
      {{0x01, 0x00, 0x01, 0x00},
       false,
       "Protocol violation: overLimit(length: 65537, limit: 65536)."},
      {{0x00, 0x00, 0x00, 0x00}, false, "Protocol violation: empty."},
      {{0x05, 0x00}, true, "Protocol violation: endedInsideHeader."},
      {{0x05, 0x00, 0x00, 0x00, 0x01}, true, "Protocol violation: endedInsideBody."},
      {DaemonEnd::Framed(DaemonEnd::Welcome()), false, "Protocol violation: Welcome again."},
      {DaemonEnd::Framed(far), false, "Protocol violation: outOfRange(\"PointerMove\")."},
      {{0x02, 0x00, 0x00, 0x00, 0x0A, 0x05}, false, "Protocol violation: notAMessage."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::unique_ptr<DaemonEnd> daemon;
    auto session = Accepted(daemon);
    Calls calls;
    auto ended = Start(session, calls);
    daemon->SendRaw(c.bytes);
    if (c.thenClose) ::shutdown(daemon->fd(), SHUT_WR);
    EXPECT_EQ(ended.get(), SessionEnd::protocolViolation);
    EXPECT_THAT(logs.Text(), HasSubstr(std::string("  Warning  1  Ipc  ") + c.line + "\n"));
    EXPECT_TRUE(calls.Names().empty());
  }
  EXPECT_EQ(RawValue(ExitCode(SessionEnd::protocolViolation)), 7);
}

TEST_F(SessionTest, HeartbeatEveryTwoSecondsAndAtOnceOnAChange) {
  std::unique_ptr<DaemonEnd> daemon;
  auto session = Accepted(daemon);
  Calls calls;
  auto ended = Start(session, calls);
  auto expectHealth = [&](std::vector<int> faults) {
    auto m = daemon->ReadMessage();
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->has_health());
    std::vector<int> got(m->health().faults().begin(), m->health().faults().end());
    EXPECT_EQ(got, faults);
  };
  auto expectNothing = [&] { EXPECT_EQ(daemon->ReadFrame(50), std::nullopt); };

  scheduler->advance(std::chrono::nanoseconds());  // the first beat is due at once
  expectHealth({});
  scheduler->advance(std::chrono::milliseconds(1'999));
  expectNothing();
  scheduler->advance(std::chrono::milliseconds(1));
  expectHealth({});
  scheduler->advance(std::chrono::milliseconds(700));
  health->set(HelperFault::captureUnavailable, "CaptureGate.capture");
  scheduler->advance(std::chrono::nanoseconds());
  expectHealth({3});
  scheduler->advance(std::chrono::milliseconds(1'300));  // where the old period would have beaten
  expectNothing();
  scheduler->advance(std::chrono::milliseconds(699));
  expectNothing();
  scheduler->advance(std::chrono::milliseconds(1));  // 2 s after the change
  expectHealth({3});

  session->close();
  session->close();
  EXPECT_EQ(ended.get(), SessionEnd::closed);
  scheduler->advance(std::chrono::seconds(10));  // beats stop with the end
  health->clear("CaptureGate.capture");
  scheduler->advance(std::chrono::seconds(10));
  EXPECT_EQ(daemon->ReadFrame(50), std::nullopt);
  EXPECT_EQ(logs.Count("Session ended:"), 1);
}

TEST_F(SessionTest, PostedMessagesReachTheDaemonIntact) {
  std::unique_ptr<DaemonEnd> daemon;
  auto session = Accepted(daemon);
  Calls calls;
  auto ended = Start(session, calls);
  session->outbox()->post(HelperMessage::videoFrame(100, true, {0, 0, 0, 1, 0x65}));
  session->outbox()->post(HelperMessage::desktopChanged(InputDesktop::userSession, 4, true));
  auto first = daemon->ReadMessage();
  auto second = daemon->ReadMessage();
  ASSERT_TRUE(first && second);
  // Whichever the writer took first, both arrive intact.
  const pb::HelperToService& frame = first->has_video_frame() ? *first : *second;
  const pb::HelperToService& desktop = first->has_video_frame() ? *second : *first;
  EXPECT_EQ(frame.video_frame().capture_time_us(), 100u);
  EXPECT_EQ(frame.video_frame().access_unit(), std::string("\0\0\0\1\x65", 5));
  EXPECT_EQ(desktop.desktop_changed().sequence(), 4u);
  EXPECT_TRUE(desktop.desktop_changed().screen_locked());
  session->close();
  EXPECT_EQ(ended.get(), SessionEnd::closed);
}

TEST_F(SessionTest, FailedWriteEndsTheSessionHalfASecondLater) {
  std::unique_ptr<DaemonEnd> daemon;
  auto session = Accepted(daemon);
  Calls calls;
  auto ended = Start(session, calls);
  const int64_t pending = scheduler->pendingCount();
  ::shutdown(daemon->fd(), SHUT_RD);  // the daemon reads no more, but keeps its end open
  session->outbox()->post(HelperMessage::videoFormat(1280, 720));
  // The writer logs the failure, closes the outbox and then schedules the end: the schedule is
  // the last of the three.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return scheduler->pendingCount() > pending; }));
  EXPECT_THAT(logs.Text(),
              HasSubstr("  Warning  1  Ipc  Write failed: SocketFailure(call: \"write\", code: " +
                        std::to_string(EPIPE) + ").\n"));
  EXPECT_FALSE(session->outbox()->post(HelperMessage::health({})));  // closed
  EXPECT_EQ(ended.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  scheduler->advance(std::chrono::milliseconds(500));
  EXPECT_EQ(ended.get(), SessionEnd::disconnected);
  EXPECT_THAT(logs.Text(), HasSubstr("  Warning  1  Ipc  Session ended: disconnected.\n"));
}

TEST_F(SessionTest, RetriesLogFromTheFirstFailureOnly) {
  ConnectRetries retries;
  const std::string missing = dir.File("missing.sock");
  for (int i = 0; i < 4; ++i) {
    const auto result = Open(&retries, missing);
    EXPECT_EQ(result.ended, SessionEnd::noService);
  }
  EXPECT_EQ(retries.failures(), 4);
  EXPECT_EQ(logs.Count("Connect failed: SocketFailure(call: \"connect\", code: 2)."), 1);
  auto opened = OpenAsync(&retries);
  auto daemon = Accept();
  ASSERT_TRUE(daemon->ReadFrame());
  daemon->Send(DaemonEnd::Welcome());
  EXPECT_TRUE(opened.get().session);
  EXPECT_EQ(retries.failures(), 0);
  EXPECT_EQ(logs.Count("Connected."), 0);  // a quiet attempt
  EXPECT_THAT(logs.Text(), HasSubstr("  Information  1  Ipc  Connected after 4 failed attempts, "
                                     "logged from the first only.\n"));
}

TEST_F(SessionTest, RunReleasesInputThenStopsVideoThenFinishes) {
  std::unique_ptr<DaemonEnd> daemon;
  auto session = Accepted(daemon);
  Calls calls;
  auto video = std::make_shared<RecordingVideo>(calls);
  auto input = std::make_shared<RecordingInput>(calls);
  std::promise<SessionEnd> finished;
  HelperConnection::run(session, video, input, input, [&](SessionEnd e) {
    calls.Add("finish");
    finished.set_value(e);
  });
  pb::ServiceToHelper m;
  m.mutable_request_grants()->set_grant(
      pb::HELPER_GRANT_ACCESSIBILITY);  // ignored at the login window
  daemon->Send(m);
  m.Clear();
  m.mutable_stop_video();
  daemon->Send(m);
  daemon->Close();
  EXPECT_EQ(finished.get_future().get(), SessionEnd::closed);
  EXPECT_EQ(calls.Names(),
            (std::vector<std::string>{"video.stop", "input.videoStopped", "injector.releaseAll",
                                      "video.stop", "finish"}));
}

TEST_F(SessionTest, ConnectionFailuresEndTheAttempt) {
  EXPECT_EQ(Open(nullptr, dir.File("none.sock")).ended, SessionEnd::noService);
  EXPECT_THAT(
      logs.Text(),
      HasSubstr("  Warning  1  Ipc  Connect failed: SocketFailure(call: \"connect\", code: 2).\n"));

  // A server that hangs up before the check.
  auto opened = std::async(std::launch::async, [&] {
    return HelperConnection::open(
        [&] {
          auto s = UnixSocket::connect(path, std::chrono::seconds(5));
          ::close(::accept(listener, nullptr, nullptr));
          pollfd p{s->descriptor(), static_cast<short>(POLLRDHUP), 0};
          ::poll(&p, 1, 5'000);
          return s;
        },
        ::geteuid(),
        [](std::shared_ptr<UnixSocket>) -> std::shared_ptr<HelperSession> { return nullptr; },
        nullptr, logs.log());
  });
  EXPECT_EQ(opened.get().ended, SessionEnd::disconnected);
  EXPECT_THAT(logs.Text(), HasSubstr("  Warning  1  Ipc  Server refused: closedBeforeCheck.\n"));
}

TEST_F(SessionTest, ServerOfAnotherUserIsUntrusted) {
  if (!testing::IsRoot()) GTEST_SKIP() << "needs root to run peers of other users";
  testing::TempDir open_dir;
  open_dir.OpenToAll();
  testing::ForeignListener server(open_dir.File("helper.sock"), testing::kNobody, false);
  ASSERT_TRUE(server.ready());
  const auto result = HelperConnection::open(
      [&] { return UnixSocket::connect(open_dir.File("helper.sock"), std::chrono::seconds(5)); },
      HelperConnection::serverUserID,
      [](std::shared_ptr<UnixSocket>) -> std::shared_ptr<HelperSession> { return nullptr; },
      nullptr, logs.log());
  EXPECT_EQ(result.ended, SessionEnd::untrustedServer);
  EXPECT_EQ(RawValue(ExitCode(*result.ended)), 3);
  EXPECT_THAT(logs.Text(),
              HasSubstr("Server refused: untrusted(\"The server is user 65534, not 0.\")."));
}

// An agent that may not reach the root-only socket folder. Outside the fixture, whose logger's
// threads would run beside the fork: the child runs the connection's code, so it is forked while
// the process has no other thread.
TEST(HelperConnectionTest, ASocketFolderTheAgentMayNotReachIsAccessDenied) {
  if (!testing::IsRoot()) GTEST_SKIP() << "needs root to run an agent of another user";
  testing::TempDir dir;  // 0700, root's
  const std::string path = dir.File("helper.sock");
  const int listener = testing::ListenOn(path);
  ASSERT_GE(listener, 0);
  const int status = testing::RunAs(testing::kNobody, [&] {
    LogCapture child_logs;
    const auto r = HelperConnection::open(
        [&] { return UnixSocket::connect(path, std::chrono::seconds(5)); },
        HelperConnection::serverUserID,
        [](std::shared_ptr<UnixSocket>) -> std::shared_ptr<HelperSession> { return nullptr; },
        nullptr, child_logs.log());
    return r.ended ? RawValue(ExitCode(*r.ended)) : 100;
  });
  EXPECT_EQ(status, RawValue(HelperExitCode::accessDenied));
  ::close(listener);
}

}  // namespace
}  // namespace trd::agent::shared
