// The indicator channel over a real socket pair: what the status push sends and when, and what
// the request reader does with each request. The daemon's end runs on one thread of its own;
// the test is the indicator at the other end.
#include "daemon/ipc/indicator_channel.h"

#include <poll.h>
#include <sys/socket.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "base/test_wait.h"
#include "daemon/host/testing/memory_log.h"
#include "daemon/ipc/testing/run_async.h"
#include "daemon/sessions/testing/clipboard_viewer.h"
#include "daemon/supervision/indicator_supervisor_log.h"
#include "daemon/support/testing/recording_audit_trail.h"

namespace trd::daemon::ipc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using sessions::AllowedOperations;

// The making of a support file, held until the test gives its outcome.
struct FileGate {
  void Set(std::optional<SupportFileMade> file) {
    std::lock_guard lock(mutex);
    made = std::move(file);
    ready.Notify();
  }
  void Fail(std::exception_ptr e) {
    std::lock_guard lock(mutex);
    failure = std::move(e);
    ready.Notify();
  }
  asio::awaitable<std::optional<SupportFileMade>> MakeAsync(base::CancellationToken cancel) {
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (failure) std::rethrow_exception(failure);
        if (made) co_return *made;
      }
      co_await ready.WaitAsync(cancel);
    }
  }
  std::mutex mutex;
  std::optional<std::optional<SupportFileMade>> made;
  std::exception_ptr failure;
  base::ChangeNotices ready;
};

class NoUninstall final : public IMenuUninstall {
 public:
  Started Start() override { throw host::interop::IoException("not here"); }
};

class IndicatorChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runner_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    if (served_.valid()) {
      ::shutdown(pair_.peer.native_handle(), SHUT_RDWR);
      served_.wait_for(base::testing::kGenerous);
    }
    work_.reset();
    io_.stop();
    runner_.join();
  }

  // Runs `f` on the daemon's thread, between two steps of its loops.
  template <class F>
  void OnIo(F f) {
    std::promise<void> done;
    asio::post(io_, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

  void Serve(bool with_optional_parts = true) {
    std::optional<supervision::IndicatorSessionGrants> grants;
    std::shared_ptr<AvailabilityWatch> availability;
    std::shared_ptr<IndicatorUpdates> updates;
    std::optional<IndicatorMenuRequests> menu;
    std::optional<IndicatorClose> close;
    std::optional<IndicatorAccessKey> key;
    std::shared_ptr<sessions::ClipboardRelay> relay;
    if (with_optional_parts) {
      grants = supervision::IndicatorSessionGrants{grants_, kSession};
      availability = std::make_shared<AvailabilityWatch>(
          [this] { return availability_.load(); },
          [this](base::CancellationToken t) { return ticks_.WaitAsync(t); });
      updates = std::make_shared<IndicatorUpdates>(update_, [this] { ++update_requests_; });
      menu = menu_->For("ACCOUNT-A");
      close = IndicatorClose{kSession, "ACCOUNT-A", [this] { ++closes_; }};
      key = IndicatorAccessKey{
          [this] { return protected_.load(); },
          [this](base::CancellationToken t) { return key_changes_.WaitAsync(t); }};
      relay = relay_;
    }
    std::function<void()> on_stop = [this] { ++stops_; };
    served_ = asio::co_spawn(
        io_,
        IndicatorChannel::ServeAsync(pair_.daemon, pair_.daemon, sessions_, on_stop, relay, grants,
                                     availability, updates, menu, close, key, cancel_.Token()),
        asio::use_future);
  }

  void Send(const pb::IndicatorToService& m) { pair_.PeerWrite(testing::FrameOf(m), false); }
  void SendRaw(const std::string& bytes) { pair_.PeerWrite(bytes, false); }

  // The next message from the daemon; none when it closed the connection.
  std::optional<pb::ServiceToIndicator> Next() {
    uint8_t header[4];
    if (!ReadExact(header, 4)) return std::nullopt;
    uint32_t n = header[0] | header[1] << 8 | header[2] << 16 | uint32_t(header[3]) << 24;
    std::string body(n, '\0');
    if (!ReadExact(reinterpret_cast<uint8_t*>(body.data()), n)) return std::nullopt;
    pb::ServiceToIndicator m;
    EXPECT_TRUE(m.ParseFromString(body));
    return m;
  }
  pb::IndicatorStatus NextStatus() {
    auto m = Next();
    EXPECT_TRUE(m && m->has_status()) << (m ? m->DebugString() : "closed");
    return m && m->has_status() ? m->status() : pb::IndicatorStatus{};
  }
  bool ReadExact(uint8_t* p, size_t n) {
    while (n > 0) {
      pollfd fd{pair_.peer.native_handle(), POLLIN, 0};
      if (::poll(&fd, 1,
                 static_cast<int>(std::chrono::milliseconds(base::testing::kGenerous).count())) <=
          0) {
        ADD_FAILURE() << "nothing came";
        return false;
      }
      ssize_t got = ::recv(pair_.peer.native_handle(), p, n, 0);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  // A marker through the queue: whatever the daemon wrote before it comes first.
  void ExpectNothingBefore(const std::string& marker) {
    OnIo([&] { ASSERT_EQ(relay_->FromViewer(marker), sessions::ClipboardOutcome::Sent); });
    auto m = Next();
    ASSERT_TRUE(m && m->has_clipboard_text()) << (m ? m->DebugString() : "closed");
    EXPECT_EQ(m->clipboard_text().text(), marker);
  }
  // A marker through the request reader: every request sent before it has been carried out
  // once its answer (a refused uninstall) comes.
  void ExpectReadUpTo() {
    pb::IndicatorToService uninstall;
    uninstall.mutable_uninstall()->set_authorization(std::string(32, '\0'));
    Send(uninstall);
    auto m = Next();
    ASSERT_TRUE(m && m->has_uninstall_result()) << (m ? m->DebugString() : "closed");
    EXPECT_EQ(m->uninstall_result().outcome(), pb::UNINSTALL_OUTCOME_NOT_AUTHORIZED);
  }
  std::vector<std::pair<pb::HelperGrant, supervision::GrantsRequestOutcome>> Requested() {
    std::lock_guard lock(mutex_);
    return requested_;
  }
  IndicatorEnd Ended() {
    EXPECT_EQ(served_.wait_for(base::testing::kGenerous), std::future_status::ready);
    return served_.get();
  }
  remote::ActiveSessions::Registration Register(
      const std::string& name, AllowedOperations access = AllowedOperations::View) {
    return sessions_->Register(
        name, access, [this](sessions::SessionEndReason) { ++ended_; }, false,
        std::string("192.0.2.1"));
  }

  static constexpr int32_t kSession = 501;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      io_.get_executor()};
  std::thread runner_;
  testing::SocketPair pair_{io_};
  std::shared_ptr<host::ManualClock> clock_ = std::make_shared<host::ManualClock>();
  std::shared_ptr<remote::ActiveSessions> sessions_ =
      std::make_shared<remote::ActiveSessions>(clock_);
  std::shared_ptr<supervision::HelperStatus> status_ =
      std::make_shared<supervision::HelperStatus>();
  std::shared_ptr<supervision::HelperLink> link_ =
      std::make_shared<supervision::HelperLink>(io_.get_executor());
  host::testing::MemoryLoggers loggers_;
  std::shared_ptr<supervision::IndicatorSupervisorLog> log_ =
      std::make_shared<supervision::IndicatorSupervisorLog>(loggers_.factory);
  std::mutex mutex_;
  std::vector<std::pair<pb::HelperGrant, supervision::GrantsRequestOutcome>> requested_;
  std::shared_ptr<supervision::IndicatorGrants> grants_ =
      std::make_shared<supervision::IndicatorGrants>(
          status_, link_, [this](pb::HelperGrant g, supervision::GrantsRequestOutcome o) {
            std::lock_guard lock(mutex_);
            requested_.emplace_back(g, o);
          });
  std::atomic<pb::AgentAvailability> availability_{pb::AGENT_AVAILABILITY_UNAVAILABLE};
  base::ChangeNotices ticks_;
  std::atomic<bool> protected_{false};
  base::ChangeNotices key_changes_;
  std::shared_ptr<update::UpdateCheckState> update_ = std::make_shared<update::UpdateCheckState>();
  std::atomic<int> update_requests_{0}, stops_{0}, closes_{0}, ended_{0};
  std::shared_ptr<sessions::ClipboardRelay> relay_ = std::make_shared<sessions::ClipboardRelay>();
  std::shared_ptr<sessions::testing::ClipboardViewer> viewer_ =
      sessions::testing::ClipboardViewer::AttachTo(*relay_);
  // The support file: made once the test says how.
  std::shared_ptr<FileGate> file_ = std::make_shared<FileGate>();
  std::shared_ptr<IndicatorMenu> menu_ = std::make_shared<IndicatorMenu>(
      io_.get_executor(), [file = file_](base::CancellationToken t) { return file->MakeAsync(t); },
      [](std::span<const uint8_t>) { return false; }, std::make_shared<NoUninstall>(), nullptr,
      log_, clock_);
  base::CancellationSource cancel_;
  std::future<IndicatorEnd> served_;
};

TEST_F(IndicatorChannelTest, TheFirstStatusComesAtOnceAndShowsWhatItIsBuiltFrom) {
  protected_ = true;
  update_->Enter(update::UpdateCheckPhase::Waiting);
  update_->Set(pb::UPDATE_CHECK_RESULT_UP_TO_DATE, std::nullopt);
  sessions_->Stop([](int32_t, remote::UtcTime) {});  // blocks new sessions
  auto b = Register("Bob");                          // refused by the block
  Serve();
  pb::IndicatorStatus s = NextStatus();
  EXPECT_EQ(s.sessions_size(), 0);
  EXPECT_TRUE(s.has_new_sessions_blocked_until());
  EXPECT_EQ(s.new_sessions_blocked_until().seconds(),
            std::chrono::duration_cast<std::chrono::seconds>(
                (clock_->UtcNow() + std::chrono::minutes(5)).time_since_epoch())
                .count());
  EXPECT_EQ(s.availability(), pb::AGENT_AVAILABILITY_UNAVAILABLE);
  EXPECT_EQ(s.update(), pb::INDICATOR_UPDATE_STATE_UP_TO_DATE);
  EXPECT_EQ(s.close_block(), pb::CLOSE_BLOCK_HOLDER_NONE);
  EXPECT_TRUE(s.access_key_protected());
  EXPECT_FALSE(s.has_helper_grants());  // no agent connected
}

TEST_F(IndicatorChannelTest, ChangesThatComeTogetherGiveOneStatusInTheSnapshotsOrder) {
  Serve();
  NextStatus();
  std::vector<remote::ActiveSessions::Registration> registered;
  OnIo([&] {
    registered.push_back(Register("Ann", AllowedOperations::View | AllowedOperations::Control));
    registered.push_back(Register("Bob"));
  });
  pb::IndicatorStatus s = NextStatus();
  ASSERT_EQ(s.sessions_size(), 2);
  EXPECT_EQ(s.sessions(0).viewer_display_name(), "Ann");
  EXPECT_EQ(s.sessions(0).access(), pb::SESSION_ACCESS_CONTROL);
  EXPECT_EQ(s.sessions(1).access(), pb::SESSION_ACCESS_VIEW);
  EXPECT_EQ(s.sessions(1).viewer_address(), "");  // never on the indicator channel
  ExpectNothingBefore("after the sessions");
  // A session registered and ended within one wake-up: one more status, not two.
  OnIo([&] { Register("Cy").Dispose(); });
  EXPECT_EQ(NextStatus().sessions_size(), 2);
  ExpectNothingBefore("after Cy");
}

TEST_F(IndicatorChannelTest, AvailabilityUpdatesProtectionAndGrantsEachGiveAStatus) {
  Serve();
  NextStatus();
  // An availability that changes and changes back between two readings gives none.
  availability_ = pb::AGENT_AVAILABILITY_AVAILABLE;
  availability_ = pb::AGENT_AVAILABILITY_UNAVAILABLE;
  ticks_.Notify();
  ExpectNothingBefore("no change");
  availability_ = pb::AGENT_AVAILABILITY_AVAILABLE;
  ticks_.Notify();
  EXPECT_EQ(NextStatus().availability(), pb::AGENT_AVAILABILITY_AVAILABLE);

  update_->Enter(update::UpdateCheckPhase::Checking);
  EXPECT_EQ(NextStatus().update(), pb::INDICATOR_UPDATE_STATE_CHECKING);

  protected_ = true;
  key_changes_.Notify();
  EXPECT_TRUE(NextStatus().access_key_protected());

  status_->Connected(kSession);
  EXPECT_FALSE(NextStatus().has_helper_grants());  // no health yet
  status_->Health(
      {pb::HELPER_FAULT_SCREEN_RECORDING_DENIED, pb::HELPER_FAULT_REMOTE_DESKTOP_UNKNOWN});
  pb::IndicatorStatus s = NextStatus();
  ASSERT_TRUE(s.has_helper_grants());
  EXPECT_EQ(
      std::vector<int>(s.helper_grants().missing().begin(), s.helper_grants().missing().end()),
      std::vector<int>{pb::HELPER_GRANT_SCREEN_RECORDING});
  EXPECT_EQ(
      std::vector<int>(s.helper_grants().unknown().begin(), s.helper_grants().unknown().end()),
      std::vector<int>{pb::HELPER_GRANT_REMOTE_DESKTOP});
  status_->Health({pb::HELPER_FAULT_GRANTS_NEED_RESTART});
  s = NextStatus();
  EXPECT_TRUE(s.has_helper_grants());
  EXPECT_EQ(s.helper_grants().missing_size() + s.helper_grants().unknown_size(), 0);
  status_->Connected(kSession + 1);  // an agent of another session: nothing shown
  EXPECT_FALSE(NextStatus().has_helper_grants());
}

TEST_F(IndicatorChannelTest, WhoseCloseIsInForceIsShown) {
  remote::SignIn mine{kSession, "ACCOUNT-A", ""};
  remote::ActiveSessionsSnapshot snapshot;
  std::optional<IndicatorClose> close = IndicatorClose{kSession, "ACCOUNT-A", [] {}};
  EXPECT_EQ(IndicatorChannel::HolderFor(snapshot, close), pb::CLOSE_BLOCK_HOLDER_NONE);
  snapshot.Closed = remote::CloseBlock{mine};
  EXPECT_EQ(IndicatorChannel::HolderFor(snapshot, close), pb::CLOSE_BLOCK_HOLDER_THIS_SIGN_IN);
  EXPECT_EQ(IndicatorChannel::HolderFor(snapshot, std::nullopt), pb::CLOSE_BLOCK_HOLDER_OTHER);
  snapshot.Closed = remote::CloseBlock{remote::SignIn{kSession, "ACCOUNT-B", ""}};
  EXPECT_EQ(IndicatorChannel::HolderFor(snapshot, close), pb::CLOSE_BLOCK_HOLDER_OTHER);
  snapshot.Closed = remote::CloseBlock{};
  EXPECT_EQ(IndicatorChannel::HolderFor(snapshot, close), pb::CLOSE_BLOCK_HOLDER_OTHER);
}

TEST_F(IndicatorChannelTest, WithoutTheOptionalPartsStatusesStillFollowTheSessions) {
  Serve(false);
  pb::IndicatorStatus s = NextStatus();
  EXPECT_EQ(s.update(), pb::INDICATOR_UPDATE_STATE_UNSPECIFIED);
  EXPECT_EQ(s.availability(), pb::AGENT_AVAILABILITY_UNSPECIFIED);
  EXPECT_FALSE(s.access_key_protected());
  auto a = Register("Ann");
  EXPECT_EQ(NextStatus().sessions_size(), 1);
  // Requests for absent parts are protocol violations; Stop always works.
  pb::IndicatorToService stop, update;
  stop.mutable_stop();
  update.mutable_update_check();
  Send(stop);
  Send(update);
  IndicatorEnd end = Ended();
  EXPECT_EQ(end.Reason, IndicatorEndReason::ProtocolViolation);
  EXPECT_EQ(stops_, 1);
}

TEST_F(IndicatorChannelTest, ClipboardTextCrossesBothWaysAndAFullQueueRefusesIt) {
  Serve();
  NextStatus();
  std::vector<sessions::ClipboardOutcome> taken;
  OnIo([&] {
    for (int i = 0; i < 5; ++i) taken.push_back(relay_->FromViewer("t" + std::to_string(i)));
  });
  using sessions::ClipboardOutcome;
  EXPECT_EQ(taken, (std::vector<ClipboardOutcome>{ClipboardOutcome::Sent, ClipboardOutcome::Sent,
                                                  ClipboardOutcome::Sent, ClipboardOutcome::Sent,
                                                  ClipboardOutcome::NotNow}));
  for (int i = 0; i < 4; ++i) {
    auto m = Next();
    ASSERT_TRUE(m && m->has_clipboard_text());
    EXPECT_EQ(m->clipboard_text().text(), "t" + std::to_string(i));
  }
  pb::IndicatorToService copied;
  copied.mutable_clipboard_text()->set_text("from the machine");
  Send(copied);
  const std::string largest(1'048'576, 'x');
  copied.mutable_clipboard_text()->set_text(largest);
  Send(copied);
  EXPECT_TRUE(base::testing::WaitUntil([&] { return viewer_->Sent().size() == 2; }));
  EXPECT_EQ(viewer_->Sent(), (std::vector<std::string>{"from the machine", largest}));
  copied.mutable_clipboard_text()->set_text(std::string(1'048'577, 'x'));
  Send(copied);
  EXPECT_EQ(Ended().Reason, IndicatorEndReason::ProtocolViolation);
  EXPECT_EQ(viewer_->Sent().size(), 2u);
  // The relay has no local side any more.
  EXPECT_EQ(relay_->FromViewer("late"), ClipboardOutcome::NotNow);
}

TEST_F(IndicatorChannelTest, GrantRequestsReachTheLinkOnceAndAHeldOneIsDroppedAtTheEnd) {
  Serve();
  NextStatus();
  pb::IndicatorToService request;
  request.mutable_grants_request()->set_grant(pb::HELPER_GRANT_ACCESSIBILITY);
  Send(request);
  Send(request);  // already held: neither asked again nor told
  ExpectReadUpTo();
  EXPECT_EQ(Requested(),
            (std::vector<std::pair<pb::HelperGrant, supervision::GrantsRequestOutcome>>{
                {pb::HELPER_GRANT_ACCESSIBILITY, supervision::GrantsRequestOutcome::Held}}));
  request.mutable_grants_request()->set_grant(static_cast<pb::HelperGrant>(4));
  Send(request);
  EXPECT_EQ(Ended().Reason, IndicatorEndReason::ProtocolViolation);
  // The request held for the session went with the connection.
  EXPECT_EQ(link_->RequestGrants(kSession, pb::HELPER_GRANT_ACCESSIBILITY),
            supervision::GrantsRequestOutcome::Held);
}

struct Violation {
  const char* name;
  std::string frame;
};

std::string FrameWith(const std::function<void(pb::IndicatorToService&)>& fill) {
  pb::IndicatorToService m;
  fill(m);
  return testing::FrameOf(m);
}

class IndicatorViolationTest : public IndicatorChannelTest,
                               public ::testing::WithParamInterface<Violation> {};

TEST_P(IndicatorViolationTest, EndsTheConnectionWithNothingSentBack) {
  Serve();
  NextStatus();
  SendRaw(GetParam().frame);
  EXPECT_EQ(Ended().Reason, IndicatorEndReason::ProtocolViolation);
  OnIo([&] { pair_.daemon.close(); });  // as the connection's owner does
  EXPECT_EQ(Next(), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, IndicatorViolationTest,
    ::testing::Values(
        Violation{"Hello", FrameWith([](auto& m) { m.mutable_hello()->set_protocol_version(1); })},
        Violation{"EmptyFrame", std::string(4, '\0')},
        Violation{"UnknownCase", testing::Frame(std::string("\x4a\x00", 2))},
        Violation{"Grant0", FrameWith([](auto& m) {
                    m.mutable_grants_request()->set_grant(pb::HELPER_GRANT_UNSPECIFIED);
                  })},
        Violation{"Authorization31", FrameWith([](auto& m) {
                    m.mutable_uninstall()->set_authorization(std::string(31, 'a'));
                  })},
        Violation{"Authorization33", FrameWith([](auto& m) {
                    m.mutable_uninstall()->set_authorization(std::string(33, 'a'));
                  })},
        Violation{"OverTheCap", std::string("\x01\x00\x20\x00", 4)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(IndicatorChannelTest, StopAndCloseCallTheirActionsOncePerRequest) {
  Serve();
  NextStatus();
  pb::IndicatorToService stop, close;
  stop.mutable_stop();
  close.mutable_close();
  Send(stop);
  Send(stop);
  Send(close);
  ExpectReadUpTo();
  EXPECT_EQ(closes_, 1);
  EXPECT_EQ(stops_, 2);
  ::shutdown(pair_.peer.native_handle(), SHUT_WR);
  EXPECT_EQ(Ended().Reason, IndicatorEndReason::Closed);
}

TEST_F(IndicatorChannelTest, ASupportFileGoesInPartsAndASecondWithinTheMinuteIsBusy) {
  Serve();
  NextStatus();
  pb::IndicatorToService support;
  support.mutable_support_file();
  Send(support);
  Send(support);
  auto busy = Next();
  ASSERT_TRUE(busy && busy->has_support_file_result());
  EXPECT_EQ(busy->support_file_result().outcome(), pb::SUPPORT_FILE_OUTCOME_BUSY);
  file_->Set(SupportFileMade{"Support.sf", std::vector<uint8_t>(2'621'440, 7)});
  std::vector<size_t> parts;
  std::optional<pb::ServiceToIndicator> m;
  while ((m = Next()) && m->has_support_file_part())
    parts.push_back(m->support_file_part().data().size());
  EXPECT_EQ(parts, (std::vector<size_t>{1'048'576, 1'048'576, 524'288}));
  ASSERT_TRUE(m && m->has_support_file_result());
  EXPECT_EQ(m->support_file_result().outcome(), pb::SUPPORT_FILE_OUTCOME_WRITTEN);
  EXPECT_EQ(m->support_file_result().file_name(), "Support.sf");
  clock_->Advance(59s);
  Send(support);
  m = Next();
  ASSERT_TRUE(m && m->has_support_file_result());
  EXPECT_EQ(m->support_file_result().outcome(), pb::SUPPORT_FILE_OUTCOME_BUSY);
}

// The support file's sending is bound to its connection: an indicator that goes away while the
// file is still being made ends the connection at once, and the next one may ask again.
TEST_F(IndicatorChannelTest, ATransferEndsWithItsConnectionAndGivesItsSpacingBack) {
  Serve();
  NextStatus();
  pb::IndicatorToService support;
  support.mutable_support_file();
  Send(support);
  EXPECT_TRUE(loggers_.log->WaitFor(629));
  ::shutdown(pair_.peer.native_handle(), SHUT_WR);
  EXPECT_EQ(Ended().Reason, IndicatorEndReason::Closed);
  auto making = menu_->TryMakeSupportFile({});
  EXPECT_TRUE(making.has_value());
  file_->Set(std::nullopt);
}

TEST_F(IndicatorChannelTest, ASupportFileThatCantBeMadeIsAnsweredFailed) {
  Serve();
  NextStatus();
  pb::IndicatorToService support;
  support.mutable_support_file();
  Send(support);
  file_->Fail(std::make_exception_ptr(std::runtime_error("no disk")));
  auto m = Next();
  ASSERT_TRUE(m && m->has_support_file_result());
  EXPECT_EQ(m->support_file_result().outcome(), pb::SUPPORT_FILE_OUTCOME_FAILED);
  EXPECT_EQ(m->support_file_result().file_name(), "");
  EXPECT_TRUE(loggers_.log->WaitFor(630));
}

TEST_F(IndicatorChannelTest, TheCallersCancellationEndsServingWithIt) {
  Serve();
  NextStatus();
  cancel_.Cancel();
  ASSERT_EQ(served_.wait_for(base::testing::kGenerous), std::future_status::ready);
  EXPECT_THROW(served_.get(), boost::system::system_error);
  EXPECT_EQ(relay_->FromViewer("late"), sessions::ClipboardOutcome::NotNow);
}

}  // namespace
}  // namespace trd::daemon::ipc
