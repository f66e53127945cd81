// The indicator supervision's parts: the slot of "indicator.sock" and its peer check, the grants
// the indicator is shown, the restart of closed sign-ins' indicators, and the supervisor itself
// (back-off, the indicator's own Close, a user change, a stop) over real socket pairs handed in
// as the listener would.
#include <sys/socket.h>

#include <future>
#include <map>
#include <regex>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/use_future.hpp>

#include "base/test_wait.h"
#include "daemon/host/testing/memory_log.h"
#include "daemon/ipc/testing/run_async.h"
#include "daemon/remote/testing/session_fakes.h"
#include "daemon/supervision/closed_indicators.h"
#include "daemon/supervision/indicator_connections.h"
#include "daemon/supervision/indicator_supervisor.h"

namespace trd::daemon::supervision {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using base::testing::WaitUntil;

ipc::SocketCaller Caller(uint32_t uid, int32_t pid, int32_t asid) {
  ipc::SocketCaller caller;
  caller.EffectiveUserId = uid;
  caller.ProcessId = pid;
  caller.AuditSessionId = asid;
  return caller;
}

TEST(IndicatorConnectionsTest, OnlyTheConsoleUserInTheAwaitedSessionIsLetIn) {
  asio::io_context io;
  ConsoleUser console = ConsoleUser::SignedIn(501, 7);
  auto connections = std::make_shared<IndicatorConnections>([&] { return console; });
  EXPECT_EQ(connections->CheckPeer(Caller(501, 10, 7)),
            ipc::CallerCheck::WrongProcess);  // none awaited
  base::CancellationSource cancel;
  asio::co_spawn(io, connections->WaitForConnectionAsync(7, cancel.Token()), asio::detached);
  io.poll();
  EXPECT_EQ(connections->CheckPeer(Caller(501, 10, 7)), ipc::CallerCheck::Allowed);
  EXPECT_EQ(connections->CheckPeer(Caller(502, 10, 7)), ipc::CallerCheck::WrongAccount);
  EXPECT_EQ(connections->CheckPeer(Caller(0, 10, 7)), ipc::CallerCheck::WrongAccount);
  EXPECT_EQ(connections->CheckPeer(Caller(501, 10, 8)), ipc::CallerCheck::WrongSession);
  console = ConsoleUser::SignedIn(501, 8);  // the console moved before the indicator came
  EXPECT_EQ(connections->CheckPeer(Caller(501, 10, 8)), ipc::CallerCheck::WrongSession);
  console = ConsoleUser::LoginWindow(false);
  EXPECT_EQ(connections->CheckPeer(Caller(501, 10, 7)), ipc::CallerCheck::WrongSession);
  cancel.Cancel();
  io.poll();
  EXPECT_FALSE(connections->Current());  // a cancelled wait lets go of its slot
}

TEST(IndicatorConnectionsTest, TheFirstAdmittedConnectionKeepsTheSlot) {
  asio::io_context io;
  ConsoleUser console = ConsoleUser::SignedIn(501, 7);
  auto connections = std::make_shared<IndicatorConnections>([&] { return console; }, nullptr,
                                                            [](int) { return Caller(501, 10, 7); });
  auto waited = asio::co_spawn(io, connections->WaitForConnectionAsync(7, {}), asio::use_future);
  ipc::testing::SocketPair first(io), second(io);
  base::CancellationSource serving;
  asio::co_spawn(io, connections->HandleAsync(first.daemon, Caller(501, 10, 7), serving.Token()),
                 asio::detached);
  auto second_done = asio::co_spawn(
      io, connections->HandleAsync(second.daemon, Caller(501, 11, 7), serving.Token()),
      asio::use_future);
  io.run_for(20ms);
  EXPECT_EQ(second_done.wait_for(0s), std::future_status::ready);  // not used: closed at once
  ASSERT_EQ(waited.wait_for(0s), std::future_status::ready);
  std::shared_ptr<AttachedConnection> connection = waited.get();
  EXPECT_EQ(connection->ProcessId(), 10);
  EXPECT_EQ(&connection->Pipe(), &first.daemon);
  EXPECT_EQ(connection->CheckCaller(), ipc::CallerCheck::Allowed);
  console = ConsoleUser::SignedIn(502, 7);  // checked again at the handshake
  EXPECT_EQ(connection->CheckCaller(), ipc::CallerCheck::WrongAccount);
  serving.Cancel();
  ipc::testing::RunAsync(io, connection->DisposeAsync());
}

TEST(IndicatorGrantsTest, TheAgentsOwnSessionsFaultsAreShownAsGrants) {
  auto faults = [](std::vector<pb::HelperFault> f) {
    HelperStatus status;
    status.Connected(7);
    status.Health(f);
    return status.Current();
  };
  auto lists = [](const std::optional<pb::HelperGrants>& g) {
    std::string text;
    for (int x : g->missing()) text += std::to_string(x);
    text += "/";
    for (int x : g->unknown()) text += std::to_string(x);
    return text;
  };
  EXPECT_EQ(lists(IndicatorGrants::ToWire(faults({pb::HELPER_FAULT_SCREEN_RECORDING_DENIED,
                                                  pb::HELPER_FAULT_REMOTE_DESKTOP_UNKNOWN}),
                                          7)),
            "1/3");
  EXPECT_EQ(lists(IndicatorGrants::ToWire(faults({pb::HELPER_FAULT_REMOTE_DESKTOP_DENIED,
                                                  pb::HELPER_FAULT_ACCESSIBILITY_DENIED,
                                                  pb::HELPER_FAULT_SCREEN_RECORDING_DENIED}),
                                          7)),
            "123/");
  EXPECT_EQ(lists(IndicatorGrants::ToWire(faults({pb::HELPER_FAULT_GRANTS_NEED_RESTART}), 7)), "/");
  EXPECT_FALSE(IndicatorGrants::ToWire(faults({}), 8));  // another session's agent
  HelperStatus connected;
  connected.Connected(7);  // no health yet
  EXPECT_FALSE(IndicatorGrants::ToWire(connected.Current(), 7));
  EXPECT_FALSE(IndicatorGrants::ToWire(HelperStatusSnapshot::Disconnected(), 7));
}

// A runner that keeps the action until the test runs it.
struct ManualRunner {
  std::vector<std::function<void()>> actions;
  ClosedIndicators::Runner Runner() {
    return [this](std::function<void()> action) { actions.push_back(std::move(action)); };
  }
  void RunAll() {
    auto taken = std::move(actions);
    actions.clear();
    for (auto& a : taken) a();
  }
};

TEST(ClosedIndicatorsTest, RequestsAreGatheredByAccountAndToldTheSameTotals) {
  ManualRunner runner;
  std::vector<std::vector<std::string>> passes;
  auto closed = std::make_shared<ClosedIndicators>(
      [&](const std::vector<remote::SignIn>& sign_ins) {
        std::vector<std::string> accounts;
        for (const auto& s : sign_ins) accounts.push_back(s.Account);
        passes.push_back(accounts);
        return std::make_pair(int32_t(1), int32_t(1));
      },
      runner.Runner());
  std::vector<std::string> told;
  auto teller = [&](std::string who) {
    return [&told, who](int32_t started, int32_t not_started) {
      told.push_back(who + " " + std::to_string(started) + " " + std::to_string(not_started));
    };
  };
  closed->Restart(remote::CloseBlock{}, teller("unsigned"));  // at once, nothing runs
  EXPECT_EQ(told, std::vector<std::string>{"unsigned 0 0"});
  remote::SignIn a{7, "A", ""}, b{8, "B", ""};
  closed->Restart(remote::CloseBlock{a}, teller("a1"));
  closed->Restart(remote::CloseBlock{a}, teller("a2"));  // replaces a1
  closed->Restart(remote::CloseBlock{b}, teller("b"));
  ASSERT_EQ(runner.actions.size(), 1u);  // one run at a time
  runner.RunAll();
  EXPECT_EQ(passes, (std::vector<std::vector<std::string>>{{"A", "B"}}));
  EXPECT_EQ(told, (std::vector<std::string>{"unsigned 0 0", "a2 1 1", "b 1 1"}));
  closed->Restart(remote::CloseBlock{a}, teller("a3"));  // the run ended: a new one
  EXPECT_EQ(runner.actions.size(), 1u);
}

TEST(ClosedIndicatorsTest, AFailedRunLetsTheNextRequestStartAnother) {
  ManualRunner runner;
  int calls = 0;
  auto closed = std::make_shared<ClosedIndicators>(
      [&](const std::vector<remote::SignIn>&) -> std::pair<int32_t, int32_t> {
        if (++calls == 1) throw std::runtime_error("no tool");
        return {1, 0};
      },
      runner.Runner());
  int told = 0;
  closed->Restart(remote::CloseBlock{remote::SignIn{7, "A", ""}},
                  [&](int32_t, int32_t) { ++told; });
  runner.RunAll();
  closed->Restart(remote::CloseBlock{remote::SignIn{7, "A", ""}},
                  [&](int32_t, int32_t) { ++told; });
  runner.RunAll();
  EXPECT_EQ(told, 1);
}

TEST(ClosedIndicatorsTest, ARunThatCantBeMadeLetsTheNextRequestStartAnother) {
  ManualRunner runner;
  bool refuse = true;
  auto closed = std::make_shared<ClosedIndicators>(
      [&](const std::vector<remote::SignIn>&) { return std::make_pair(int32_t(1), int32_t(0)); },
      [&](std::function<void()> action) {
        if (refuse)
          throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        runner.actions.push_back(std::move(action));
      });
  std::vector<std::string> told;
  auto teller = [&](std::string who) {
    return [&told, who](int32_t started, int32_t) {
      told.push_back(who + " " + std::to_string(started));
    };
  };
  EXPECT_THROW(closed->Restart(remote::CloseBlock{remote::SignIn{7, "A", ""}}, teller("a")),
               std::system_error);
  refuse = false;
  closed->Restart(remote::CloseBlock{remote::SignIn{8, "B", ""}}, teller("b"));
  ASSERT_EQ(runner.actions.size(), 1u);
  runner.RunAll();
  // The request that found no run is served by the next one.
  EXPECT_EQ(told, (std::vector<std::string>{"a 1", "b 1"}));
}

// The supervisor over real socket pairs: the test plays the console, the listener (handing
// each connection to the real slot) and the indicator at the other end.
class IndicatorSupervisorTest : public ::testing::Test {
 protected:
  struct Indicator {
    std::unique_ptr<ipc::testing::SocketPair> pair;
    int32_t pid = 0;
    // Sends Hello and reads the Welcome; false when the daemon closed instead.
    bool Hello() {
      pb::IndicatorToService hello;
      hello.mutable_hello()->set_protocol_version(1);
      pair->PeerWrite(ipc::testing::FrameOf(hello), false);
      return ReadFrame().has_value();
    }
    void Send(const pb::IndicatorToService& m) { pair->PeerWrite(ipc::testing::FrameOf(m), false); }
    std::optional<std::string> ReadFrame() {
      std::string header(4, '\0');
      if (!ReadExact(header.data(), 4)) return std::nullopt;
      uint32_t n = uint8_t(header[0]) | uint8_t(header[1]) << 8 | uint8_t(header[2]) << 16 |
                   uint32_t(uint8_t(header[3])) << 24;
      std::string body(n, '\0');
      if (!ReadExact(body.data(), n)) return std::nullopt;
      return body;
    }
    bool ReadExact(char* p, size_t n) {
      while (n > 0) {
        ssize_t got = ::recv(pair->peer.native_handle(), p, n, 0);
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
      }
      return true;
    }
    // Reads until the daemon closes its end.
    void ReadToEnd() {
      while (ReadFrame()) {
      }
    }
    void Quit() { ::shutdown(pair->peer.native_handle(), SHUT_RDWR); }
  };

  void SetUp() override {
    timings_.HandshakeTimeout = 2s;
    timings_.StableRun = 300ms;
    timings_.FirstBackoff = 40ms;
    timings_.MaxBackoff = 100ms;
    timings_.SessionRecheck = 50ms;
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    registry_.sign_ins->present = {{7, "ACC-A", ""}};
  }
  void TearDown() override {
    Stop();
    work_.reset();
    for (auto& t : threads_) t.join();
  }

  void Start() {
    IndicatorSupervisor::Parts parts;
    parts.attacher = connections_;
    parts.console = monitor_;
    parts.read_owner = [this](int32_t session) {
      std::lock_guard lock(mutex_);
      auto it = owners_.find(session);
      return it == owners_.end() ? ConsoleOwner::Nobody() : ConsoleOwner::SignedIn(it->second);
    };
    parts.sessions = registry_.sessions;
    parts.log = log_;
    parts.timings = timings_;
    supervisor_ = std::make_shared<IndicatorSupervisor>(io_.get_executor(), parts);
    run_ = asio::co_spawn(io_, supervisor_->RunAsync(stop_.Token()), asio::use_future);
  }
  void Stop() {
    if (!run_.valid()) return;
    stop_.Cancel();
    ASSERT_EQ(run_.wait_for(base::testing::kGenerous), std::future_status::ready);
    EXPECT_THROW(run_.get(), boost::system::system_error);  // by its cancellation
  }
  void SignIn(int32_t session, uint32_t uid, const std::string& account) {
    {
      std::lock_guard lock(mutex_);
      active_ = session;
      console_ = ConsoleUser::SignedIn(uid, session);
      owners_[session] = account;
    }
    monitor_->Notify();
  }
  // Connects as the listener would hand the connection over, once the supervisor waits in a
  // slot no connection was handed to yet. At the handshake the peer reads as `uid_at_hello`.
  Indicator Connect(uint32_t uid, int32_t session, std::optional<uint32_t> uid_at_hello = {}) {
    Indicator indicator;
    indicator.pair = std::make_unique<ipc::testing::SocketPair>(io_);
    indicator.pid = ++next_pid_;
    {
      std::lock_guard lock(mutex_);
      peers_[indicator.pair->daemon.native_handle()] =
          Caller(uid_at_hello.value_or(uid), indicator.pid, session);
    }
    EXPECT_TRUE(WaitUntil([&] {
      auto current = connections_->Current();
      return current && current->first != last_slot_;
    }));
    last_slot_ = connections_->Current()->first;  // held, so no later slot reuses its address
    asio::co_spawn(io_,
                   connections_->HandleAsync(indicator.pair->daemon,
                                             Caller(uid, indicator.pid, session), serving_.Token()),
                   asio::detached);
    return indicator;
  }
  std::vector<std::string> Lines(int id) { return loggers_.log->LinesOf(id); }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      io_.get_executor()};
  std::vector<std::thread> threads_;
  HelperSupervisorTimings timings_;
  std::mutex mutex_;
  std::optional<int32_t> active_;
  ConsoleUser console_;
  std::map<int32_t, std::string> owners_;
  std::map<int, ipc::SocketCaller> peers_;
  int32_t next_pid_ = 100;
  std::shared_ptr<AttachedConnection> last_slot_;
  std::shared_ptr<ConsoleSessionMonitor> monitor_ = std::make_shared<ConsoleSessionMonitor>([this] {
    std::lock_guard lock(mutex_);
    return active_;
  });
  std::shared_ptr<IndicatorConnections> connections_ = std::make_shared<IndicatorConnections>(
      [this] {
        std::lock_guard lock(mutex_);
        return console_;
      },
      nullptr,
      [this](int fd) {
        std::lock_guard lock(mutex_);
        return peers_.at(fd);
      });
  remote::testing::MemoryRegistry registry_;
  host::testing::MemoryLoggers loggers_;
  std::shared_ptr<IndicatorSupervisorLog> log_ =
      std::make_shared<IndicatorSupervisorLog>(loggers_.factory);
  base::CancellationSource stop_, serving_;
  std::shared_ptr<IndicatorSupervisor> supervisor_;
  std::future<void> run_;
};

TEST_F(IndicatorSupervisorTest, NobodySignedInIsLoggedOnceAndAStopEndsQuietly) {
  Start();
  EXPECT_TRUE(loggers_.log->WaitFor(601));
  monitor_->Notify();
  monitor_->Notify();
  std::this_thread::sleep_for(4 * timings_.SessionRecheck);  // a window for more rechecks
  Stop();
  EXPECT_EQ(loggers_.log->Ids(), std::vector<int>{601});
}

TEST_F(IndicatorSupervisorTest, RefusedConnectionsBackOffDoublingAndAStableOneResetsTheCount) {
  SignIn(7, 501, "ACC-A");
  Start();
  for (int i = 0; i < 3; ++i) {
    // Admitted, but by the Hello another user's: refused at the handshake.
    Indicator refused = Connect(501, 7, 502);
    EXPECT_FALSE(refused.Hello());
    EXPECT_TRUE(loggers_.log->WaitFor(614, i + 1));
  }
  auto backoffs = Lines(614);
  ASSERT_EQ(backoffs.size(), 3u);
  EXPECT_NE(backoffs[0].find("in 00:00:00.0400000 (1 failures in a row)"), std::string::npos)
      << backoffs[0];
  EXPECT_NE(backoffs[1].find("in 00:00:00.0800000 (2 failures"), std::string::npos) << backoffs[1];
  EXPECT_NE(backoffs[2].find("in 00:00:00.1000000 (3 failures"), std::string::npos) << backoffs[2];
  EXPECT_EQ(Lines(605).size(), 3u);
  EXPECT_NE(Lines(605)[0].find("its peer failed the check (WrongAccount)"), std::string::npos);

  Indicator stable = Connect(501, 7);
  ASSERT_TRUE(stable.Hello());
  EXPECT_TRUE(loggers_.log->WaitFor(607));
  std::this_thread::sleep_for(timings_.StableRun + 50ms);  // longer than a stable run
  stable.Quit();
  EXPECT_TRUE(loggers_.log->WaitFor(608));
  Indicator after = Connect(501, 7, 502);
  EXPECT_FALSE(after.Hello());
  EXPECT_TRUE(loggers_.log->WaitFor(614, 4));
  EXPECT_NE(Lines(614)[3].find("(1 failures in a row)"), std::string::npos) << Lines(614)[3];
}

TEST_F(IndicatorSupervisorTest, AfterItsOwnCloseTheIndicatorIsAwaitedAgainAtOnce) {
  SignIn(7, 501, "ACC-A");
  Start();
  Indicator indicator = Connect(501, 7);
  ASSERT_TRUE(indicator.Hello());
  pb::IndicatorToService close;
  close.mutable_close();
  indicator.Send(close);
  EXPECT_TRUE(loggers_.log->WaitFor(636));
  EXPECT_NE(Lines(636)[0].find("Closed, 0 sessions ended"), std::string::npos) << Lines(636)[0];
  indicator.Quit();  // as the indicator does when its own sign-in closed remote access
  EXPECT_TRUE(loggers_.log->WaitFor(615, 2));
  EXPECT_TRUE(Lines(614).empty());
  EXPECT_TRUE(registry_.sessions->IsClosedFor(7, "ACC-A"));
}

TEST_F(IndicatorSupervisorTest, ASignOutOrAnotherAccountLetsGoOfTheIndicator) {
  SignIn(7, 501, "ACC-A");
  Start();
  Indicator indicator = Connect(501, 7);
  ASSERT_TRUE(indicator.Hello());
  EXPECT_TRUE(loggers_.log->WaitFor(607));
  SignIn(9, 502, "ACC-B");  // a fast user switch
  EXPECT_TRUE(loggers_.log->WaitFor(611));
  indicator.ReadToEnd();  // the daemon closed its end
  EXPECT_TRUE(WaitUntil([&] {
    auto waiting = Lines(615);
    return waiting.size() == 2 && waiting[1].find("audit session 9") != std::string::npos;
  }));
  EXPECT_TRUE(Lines(614).empty());
  EXPECT_NE(Lines(611)[0].find("letting go of indicator " + std::to_string(indicator.pid)),
            std::string::npos);
}

}  // namespace
}  // namespace trd::daemon::supervision
