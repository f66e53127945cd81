// The indicator's connection against scripted servers on real Unix sockets:
// what each first answer, later frame and failed write ends as, what is logged,
// and how the writer merges clipboard texts.
#include "indicator/indicator_session.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <future>
#include <thread>

#include "Ipc/local_ipc.pb.h"
#include "agent/shared/test_peers.h"
#include "base/test_wait.h"
#include "indicator/testing/log_lines.h"
#include "indicator/testing/scripted_server.h"

namespace trd::indicator {
namespace {

namespace pb = tovanremotedesktop::ipc::v1;
using agent::shared::ManualDeadlineScheduler;
using agent::shared::UptimeInstant;
using testing::Frame;
using testing::LogLines;
using testing::Peer;
using testing::Status;
using testing::Welcome;
using namespace std::chrono_literals;

class IndicatorSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!agent::shared::testing::IsRoot()) GTEST_SKIP() << "the server must be root's";
    ::chmod(dir_.path().c_str(), 0755);
    listen_ = agent::shared::testing::ListenOn(path());
    ASSERT_GE(listen_, 0);
  }
  void TearDown() override {
    if (listen_ >= 0) ::close(listen_);
  }
  std::string path() const { return dir_.File("indicator.sock"); }

  // Opens on a thread of its own while `serve` plays the server's end.
  IndicatorConnection::Opened Open(const std::function<void(Peer&)>& serve,
                                   bool advanceToDeadline = false) {
    auto opened = std::async(std::launch::async, [this] {
      return IndicatorConnection::open(path(), 0, lines_.log(), scheduler_);
    });
    const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    auto peer = std::make_shared<Peer>(fd);
    peer_ = peer;
    EXPECT_TRUE(peer->message().has_value());  // the Hello
    if (advanceToDeadline) scheduler_->advance(ipc::IpcLimits::handshakeTimeout);
    serve(*peer);
    return opened.get();
  }

  agent::shared::testing::TempDir dir_;
  int listen_ = -1;
  LogLines lines_;
  std::shared_ptr<ManualDeadlineScheduler> scheduler_ =
      std::make_shared<ManualDeadlineScheduler>(UptimeInstant(std::chrono::nanoseconds(1)));
  std::shared_ptr<Peer> peer_;
};

TEST_F(IndicatorSessionTest, FirstAnswers) {
  struct Case {
    const char* name;
    std::function<void(Peer&)> serve;
    std::optional<SessionEnd> ended;  // none: accepted
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"welcome", [](Peer& p) { p.send(Frame(Welcome())); }, std::nullopt, {}},
      {"closed at once", [](Peer& p) { p.close(); }, SessionEnd::refused, {}},
      {"another version",
       [](Peer& p) { p.send(Frame(Welcome(2))); },
       SessionEnd::versionMismatch,
       {}},
      {"65 bytes",
       [](Peer& p) { p.send(Frame(std::string(65, '\x0a'))); },
       SessionEnd::protocolViolation,
       {}},
      {"zero length",
       [](Peer& p) {
         p.send({0, 0, 0, 0});
       },
       SessionEnd::protocolViolation,
       {}},
      {"ends inside the header",
       [](Peer& p) {
         p.send({9, 0});
         p.close();
       },
       SessionEnd::protocolViolation,
       {}},
      {"not a message",
       [](Peer& p) { p.send(Frame(std::string("\xff\xff\xff", 3))); },
       SessionEnd::protocolViolation,
       {"Protocol violation: notAMessage."}},
      {"status first",
       [](Peer& p) { p.send(Frame(Status("A"))); },
       SessionEnd::protocolViolation,
       {"Protocol violation: no Welcome first."}},
      {"empty envelope",
       [](Peer& p) { p.send(Frame(std::string("\x78\x01", 2))); },
       SessionEnd::protocolViolation,
       {"Protocol violation: emptyEnvelope."}},
  };
  for (const Case& c : cases) {
    LogLines lines;
    lines_ = lines;
    const auto opened = Open(c.serve);
    EXPECT_EQ(opened.ended, c.ended) << c.name;
    EXPECT_EQ(opened.session != nullptr, !c.ended) << c.name;
    EXPECT_EQ(lines.texts(), c.lines) << c.name;
  }
}

TEST_F(IndicatorSessionTest, NoAnswerWithinTheLimitDisconnects) {
  const auto opened = Open([](Peer&) {}, /*advanceToDeadline=*/true);
  EXPECT_EQ(opened.ended, SessionEnd::disconnected);
  EXPECT_EQ(lines_.texts(), std::vector<std::string>{"No answer to Hello within 5.0 seconds."});
  EXPECT_EQ(lines_.lines()[0].level, IndicatorLog::Level::warning);
  // A Welcome after the deadline counts for nothing.
  peer_->send(Frame(Welcome()));
}

TEST_F(IndicatorSessionTest, ReadsStatusesAndClipboardTextsUntilTheEnd) {
  struct Case {
    const char* name;
    std::function<void(Peer&)> then;
    SessionEnd end;
    std::vector<std::string> lines;
  };
  const std::string mebibyte(1'048'576, 'c');
  const Case cases[] = {
      {"closed between frames", [](Peer& p) { p.shutdownWrite(); }, SessionEnd::closed, {}},
      {"closed inside a frame",
       [](Peer& p) {
         p.send({10, 0, 0, 0, 1});
         p.shutdownWrite();
       },
       SessionEnd::protocolViolation,
       {}},
      {"over 2 MiB",
       [](Peer& p) {
         p.send({0x01, 0x00, 0x20, 0x00});
       },  // 2,097,153
       SessionEnd::protocolViolation,
       {}},
      {"Welcome again",
       [](Peer& p) { p.send(Frame(Welcome())); },
       SessionEnd::protocolViolation,
       {"Protocol violation: Welcome again."}},
      {"clipboard over 1 MiB",
       [&](Peer& p) {
         pb::ServiceToIndicator m;
         m.mutable_clipboard_text()->set_text(mebibyte + "d");
         p.send(Frame(m));
       },
       SessionEnd::protocolViolation,
       {"Protocol violation: outOfRange(\"ClipboardText.text\")."}},
      {"start time out of range",
       [](Peer& p) {
         pb::ServiceToIndicator m = Status("A");
         m.mutable_status()->mutable_sessions(0)->mutable_started_at()->set_nanos(1'000'000'000);
         p.send(Frame(m));
       },
       SessionEnd::protocolViolation,
       {"Protocol violation: outOfRange(\"ViewerSession.started_at\")."}},
  };
  for (const Case& c : cases) {
    LogLines lines;
    lines_ = lines;
    const auto opened = Open([](Peer& p) { p.send(Frame(Welcome())); });
    ASSERT_TRUE(opened.session) << c.name;
    std::vector<IndicatorStatus> statuses;
    std::vector<std::string> texts;
    // What comes before the case's own ending is read and passed on in order;
    // a support-file part in between is passed over.
    pb::ServiceToIndicator part;
    part.mutable_support_file_part()->set_data("zip");
    pb::ServiceToIndicator clip;
    clip.mutable_clipboard_text()->set_text(mebibyte);
    std::thread server([&] {
      peer_->send(Frame(Status("Ann")));
      peer_->send(Frame(part));
      peer_->send(Frame(clip));
      c.then(*peer_);
    });
    const SessionEnd end =
        opened.session->run([&](const IndicatorStatus& s) { statuses.push_back(s); },
                            [&](const std::string& t) { texts.push_back(t); });
    // A session that ended early leaves the server's writes failing, not blocked.
    peer_->close();
    server.join();
    EXPECT_EQ(end, c.end) << c.name;
    ASSERT_EQ(statuses.size(), 1u) << c.name;
    EXPECT_EQ(statuses[0].sessions[0].displayName(), "Ann");
    ASSERT_EQ(texts.size(), 1u) << c.name;
    EXPECT_EQ(texts[0].size(), mebibyte.size());
    EXPECT_EQ(lines.texts(), c.lines) << c.name;
  }
}

TEST_F(IndicatorSessionTest, AStatusOfExactlyTwoMebibytesIsRead) {
  const auto opened = Open([](Peer& p) { p.send(Frame(Welcome())); });
  ASSERT_TRUE(opened.session);
  // A status padded with a long address to exactly 2,097,152 bytes.
  pb::ServiceToIndicator m = Status("Ann");
  m.mutable_status()->mutable_sessions(0)->set_viewer_address("");
  const int64_t target = 2'097'152;
  int64_t length = target - static_cast<int64_t>(m.ByteSizeLong()) - 8;
  for (int i = 0; i < 4; ++i) {
    m.mutable_status()->mutable_sessions(0)->set_viewer_address(std::string(length, 'a'));
    length += target - static_cast<int64_t>(m.ByteSizeLong());
  }
  ASSERT_EQ(m.ByteSizeLong(), 2'097'152u);
  std::thread writer([&] {
    peer_->send(Frame(m));
    peer_->shutdownWrite();
  });
  int statuses = 0;
  EXPECT_EQ(
      opened.session->run([&](const IndicatorStatus&) { ++statuses; }, [](const std::string&) {}),
      SessionEnd::closed);
  writer.join();
  EXPECT_EQ(statuses, 1);
}

TEST_F(IndicatorSessionTest, TheWriterMergesClipboardTextsButNeverStops) {
  const auto opened = Open([](Peer& p) { p.send(Frame(Welcome())); });
  ASSERT_TRUE(opened.session);
  auto& session = *opened.session;
  // A first text larger than the socket's buffers keeps the writer busy while
  // the server reads no more than its header.
  const std::string big(1'500'000, 'b');
  session.send(IndicatorOutbound::clipboardText(big));
  const auto length = peer_->header();
  ASSERT_TRUE(length);
  session.send(IndicatorOutbound::clipboardText("second"));
  session.send(IndicatorOutbound::clipboardText("third"));
  session.send(IndicatorOutbound::stop());
  auto text = [](const std::optional<pb::IndicatorToService>& m) {
    if (!m) return std::string("(none)");
    return m->has_stop() ? std::string("stop") : m->clipboard_text().text().substr(0, 6);
  };
  EXPECT_EQ(text(peer_->body(*length)), "bbbbbb");
  // The two texts behind it merged into the newer; the stop follows as its own frame.
  EXPECT_EQ(text(peer_->message()), "third");
  EXPECT_EQ(text(peer_->message()), "stop");
  // A text sent once the writer took the pending one goes in a write of its own.
  session.send(IndicatorOutbound::clipboardText("after"));
  EXPECT_EQ(text(peer_->message()), "after");
}

TEST_F(IndicatorSessionTest, AFailedWriteShutsTheSessionDown) {
  const auto opened = Open([](Peer& p) { p.send(Frame(Welcome())); });
  ASSERT_TRUE(opened.session);
  peer_->close();
  auto end = std::async(std::launch::async, [&] {
    return opened.session->run([](const IndicatorStatus&) {}, [](const std::string&) {});
  });
  ASSERT_EQ(end.wait_for(base::testing::kGenerous), std::future_status::ready);
  // Writing to the closed connection fails on the writer's queue.
  opened.session->send(IndicatorOutbound::stop());
  EXPECT_TRUE(lines_.waitFor("Write failed: SocketFailure(call: \"write\", code: 32)."));
}

TEST(IndicatorConnection, ServersThatCantBeTrusted) {
  if (!agent::shared::testing::IsRoot()) GTEST_SKIP() << "needs another user";
  agent::shared::testing::TempDir dir;
  dir.OpenToAll();
  LogLines lines;
  auto scheduler =
      std::make_shared<ManualDeadlineScheduler>(UptimeInstant(std::chrono::nanoseconds(1)));
  const std::string path = dir.File("indicator.sock");

  // Nobody listening.
  EXPECT_EQ(IndicatorConnection::open(path, 0, lines.log(), scheduler).ended,
            SessionEnd::noService);
  EXPECT_TRUE(lines.texts().empty());

  agent::shared::testing::ForeignListener foreign(path, agent::shared::testing::kNobody, false);
  ASSERT_TRUE(foreign.ready());
  EXPECT_EQ(IndicatorConnection::open(path, 0, lines.log(), scheduler).ended,
            SessionEnd::untrustedServer);
  ASSERT_EQ(lines.lines().size(), 1u);
  EXPECT_EQ(lines.lines()[0].level, IndicatorLog::Level::warning);
  EXPECT_EQ(lines.texts()[0].rfind("Server refused: untrusted(\"", 0), 0u) << lines.texts()[0];
}

}  // namespace
}  // namespace trd::indicator
