#include "daemon/ipc/socket_listener.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "base/asio_cancellation.h"
#include "base/test_wait.h"
#include "daemon/ipc/testing/peer_process.h"

namespace trd::daemon::ipc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using base::testing::WaitUntil;
using testing::ConnectUnix;
using testing::DropTo;
using testing::kNobody;
using testing::PeerProcess;
using testing::ReadToEnd;
using testing::Step;

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the daemon directory is root's";
    char tmpl[] = "/tmp/trd-listener-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::chmod(root_.c_str(), 0755);
    directory_ = host::SocketDirectory::Open(root_ + "/daemon", 0);
    work_.emplace(io_.get_executor());
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    for (auto& l : listeners_) Dispose(l);
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  std::shared_ptr<SocketListener> Start(IpcChannel channel, SocketListener::CheckPeer check,
                                        SocketListener::HandleConnection handle) {
    auto l = SocketListener::Start(
        io_.get_executor(), directory_, channel, std::move(check), std::move(handle),
        [this](const SocketRefusal& r) {
          std::lock_guard lock(mutex_);
          refusals_.push_back(r);
        },
        [this](std::exception_ptr e) {
          std::lock_guard lock(mutex_);
          faults_.push_back(e);
        });
    listeners_.push_back(l);
    return l;
  }
  void Dispose(const std::shared_ptr<SocketListener>& l) {
    asio::co_spawn(io_, l->DisposeAsync(), asio::use_future).get();
  }
  std::vector<SocketRefusal> Refusals() {
    std::lock_guard lock(mutex_);
    return refusals_;
  }
  size_t Faults() {
    std::lock_guard lock(mutex_);
    return faults_.size();
  }
  std::string Path(IpcChannel c) { return directory_->PathOf(SocketPaths::FileName(c)); }

  // A handler that holds the connection until the peer closes or the listener stops.
  static SocketListener::HandleConnection Holding(std::atomic<int>* served = nullptr,
                                                  std::atomic<int>* stopped = nullptr) {
    return [served, stopped](UnixSocket& socket, SocketCaller,
                             base::CancellationToken stop) -> asio::awaitable<void> {
      if (served) ++*served;
      char c;
      auto [ec, n] = co_await socket.async_read_some(
          asio::buffer(&c, 1), base::WithCancellation(stop, asio::as_tuple(asio::use_awaitable)));
      if (stop.IsCancellationRequested() && stopped) ++*stopped;
      (void)n;
      (void)ec;
    };
  }
  static CallerCheck AllowAll(const SocketCaller&) { return CallerCheck::Allowed; }

  // Runs work while every thread of the loop waits in a task of its own, so that nothing the
  // loop runs overlaps it.
  std::function<void(const std::function<void()>&)> Quietly() {
    return [this](const std::function<void()>& work) {
      struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        size_t parked = 0;
        bool open = false;
      };
      auto gate = std::make_shared<Gate>();
      for (size_t i = 0; i < threads_.size(); ++i) {
        asio::post(io_, [gate] {
          std::unique_lock lock(gate->mutex);
          ++gate->parked;
          gate->changed.notify_all();
          gate->changed.wait(lock, [&] { return gate->open; });
        });
      }
      {
        std::unique_lock lock(gate->mutex);
        EXPECT_TRUE(gate->changed.wait_for(lock, base::testing::kGenerous, [&] {
          return gate->parked == threads_.size();
        })) << "the loop's threads didn't stop";
      }
      work();
      std::lock_guard lock(gate->mutex);
      gate->open = true;
      gate->changed.notify_all();
    };
  }

  std::string root_;
  std::shared_ptr<host::SocketDirectory> directory_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::vector<std::shared_ptr<SocketListener>> listeners_;
  std::mutex mutex_;
  std::vector<SocketRefusal> refusals_;
  std::vector<std::exception_ptr> faults_;
};

TEST_F(ListenerTest, SocketsGetTheirModesWhateverTheUmask) {
  mode_t old = ::umask(0077);
  for (IpcChannel c :
       {IpcChannel::Helper, IpcChannel::Indicator, IpcChannel::Control, IpcChannel::Companion}) {
    Start(c, AllowAll, Holding());
    struct stat st;
    ASSERT_EQ(::lstat(Path(c).c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, SocketPaths::SocketMode(c)) << ChannelName(c);
  }
  ::umask(old);
}

TEST_F(ListenerTest, AStaleSocketIsReplacedAndAnythingElseStopsStart) {
  auto first = Start(IpcChannel::Helper, AllowAll, Holding());
  Dispose(first);
  listeners_.clear();
  // The socket file of the earlier run is still there and is taken over.
  ASSERT_TRUE(std::filesystem::is_socket(Path(IpcChannel::Helper)));
  auto second = Start(IpcChannel::Helper, AllowAll, Holding());
  int fd = ConnectUnix(Path(IpcChannel::Helper));
  EXPECT_GE(fd, 0);
  ::close(fd);

  std::ofstream(Path(IpcChannel::Control)) << "not a socket";
  ::symlink("/etc/passwd", Path(IpcChannel::Indicator).c_str());
  for (IpcChannel c : {IpcChannel::Control, IpcChannel::Indicator}) {
    try {
      Start(c, AllowAll, Holding());
      FAIL() << "started over a foreign entry";
    } catch (const host::interop::IoException& e) {
      EXPECT_EQ(std::string(e.what()), Path(c) + " is there, and isn't a socket of the daemon's.");
    }
  }
  EXPECT_EQ(std::filesystem::read_symlink(Path(IpcChannel::Indicator)), "/etc/passwd");
}

TEST_F(ListenerTest, ARefusedPeerSeesOnlyTheCloseAndHoldsNoSlot) {
  if (::geteuid() != 0) GTEST_SKIP();
  std::atomic<int> served = 0;
  Start(
      IpcChannel::Indicator,
      [](const SocketCaller& c) {
        return c.EffectiveUserId == kNobody ? CallerCheck::WrongAccount : CallerCheck::Allowed;
      },
      Holding(&served));
  const std::string path = Path(IpcChannel::Indicator);
  const std::string frame("\x02\x00\x00\x00\x0A\x00", 6);
  for (int i = 0; i < 2; ++i) {
    PeerProcess client([&] {
      if (!DropTo(kNobody)) return 2;
      int fd = ConnectUnix(path);
      if (fd < 0) return 3;
      testing::WriteAll(fd, frame);
      return testing::ReadsEnd(fd) ? 0 : 4;
    });
    EXPECT_EQ(client.Wait(), 0);
  }
  ASSERT_TRUE(WaitUntil([&] { return Refusals().size() == 2; }));
  EXPECT_EQ(Refusals()[0], (SocketRefusal{SocketRefusalReason::CallerRejected,
                                          CallerCheck::WrongAccount, nullptr}));
  EXPECT_EQ(LogText(Refusals()[0]),
            "SocketRefusal { Reason = CallerRejected, CallerCheck = WrongAccount, Error =  }");
  // The cap of one was never taken by the refused peers: root is served.
  int fd = ConnectUnix(Path(IpcChannel::Indicator));
  ASSERT_TRUE(WaitUntil([&] { return served == 1; }));
  ::close(fd);
  EXPECT_EQ(served, 1);
}

TEST_F(ListenerTest, OverTheCapIsBusyAndAFreedSlotIsReused) {
  std::atomic<int> served = 0;
  auto helper = Start(IpcChannel::Helper, AllowAll, Holding(&served));
  int first = ConnectUnix(Path(IpcChannel::Helper));
  ASSERT_TRUE(WaitUntil([&] { return served == 1; }));
  int second = ConnectUnix(Path(IpcChannel::Helper));
  EXPECT_EQ(ReadToEnd(second), "");  // closed at once
  ::close(second);
  ASSERT_TRUE(WaitUntil([&] { return Refusals().size() == 1; }));
  EXPECT_EQ(Refusals()[0],
            (SocketRefusal{SocketRefusalReason::Busy, CallerCheck::Allowed, nullptr}));
  ::close(first);
  ASSERT_TRUE(WaitUntil([&] { return helper->Active() == 0; }));
  int third = ConnectUnix(Path(IpcChannel::Helper));
  EXPECT_TRUE(WaitUntil([&] { return served == 2; }));
  ::close(third);

  auto control = Start(IpcChannel::Control, AllowAll, Holding(&served));
  std::vector<int> clients;
  for (int i = 0; i < 4; ++i) clients.push_back(ConnectUnix(Path(IpcChannel::Control)));
  ASSERT_TRUE(WaitUntil([&] { return control->Active() == 4; }));
  int fifth = ConnectUnix(Path(IpcChannel::Control));
  EXPECT_EQ(ReadToEnd(fifth), "");
  EXPECT_TRUE(WaitUntil(
      [&] { return Refusals().size() == 2 && Refusals()[1].Reason == SocketRefusalReason::Busy; }));
  for (int fd : clients) ::close(fd);
  ::close(fifth);
}

TEST_F(ListenerTest, AWaitForAFreeSlotEndsOnlyOnceTheSlotIsGivenBack) {
  std::atomic<int> served = 0;
  auto helper = Start(IpcChannel::Helper, AllowAll, Holding(&served));
  // Nobody is served: the slot is free now.
  asio::co_spawn(io_, helper->WaitForFreeSlotAsync({}), asio::use_future).get();

  int first = ConnectUnix(Path(IpcChannel::Helper));
  ASSERT_TRUE(WaitUntil([&] { return served == 1; }));
  std::atomic<int> active_when_done = -1;
  auto waited = asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        co_await helper->WaitForFreeSlotAsync({});
        active_when_done = helper->Active();
      },
      asio::use_future);
  // The slot is held until the peer closes.
  EXPECT_EQ(waited.wait_for(0s), std::future_status::timeout);
  ::close(first);
  ASSERT_EQ(waited.wait_for(base::testing::kGenerous), std::future_status::ready);
  waited.get();
  // The wait ended with the slot already given back, so a connection now is served.
  EXPECT_EQ(active_when_done, 0);
  int second = ConnectUnix(Path(IpcChannel::Helper));
  EXPECT_TRUE(WaitUntil([&] { return served == 2; }));
  EXPECT_TRUE(Refusals().empty());

  // A wait while the slot is held ends with its cancellation; one after the stop ends at once.
  base::CancellationSource cancel;
  auto cancelled =
      asio::co_spawn(io_, helper->WaitForFreeSlotAsync(cancel.Token()), asio::use_future);
  cancel.Cancel();
  try {
    cancelled.get();
    ADD_FAILURE() << "the cancelled wait ended without its cancellation";
  } catch (...) {
    EXPECT_TRUE(base::IsCancellation(std::current_exception()));
  }
  Dispose(helper);
  listeners_.clear();
  asio::co_spawn(io_, helper->WaitForFreeSlotAsync({}), asio::use_future).get();
  ::close(second);
}

TEST_F(ListenerTest, AHandlerFailureIsReportedAndTheLoopGoesOn) {
  std::atomic<int> calls = 0;
  auto l = Start(IpcChannel::Helper, AllowAll,
                 [&](UnixSocket&, SocketCaller, base::CancellationToken) -> asio::awaitable<void> {
                   ++calls;
                   throw std::runtime_error("handler broke");
                   co_return;
                 });
  for (int i = 0; i < 2; ++i) {
    int fd = ConnectUnix(Path(IpcChannel::Helper));
    EXPECT_EQ(ReadToEnd(fd), "");
    ::close(fd);
    ASSERT_TRUE(WaitUntil([&] { return Faults() == static_cast<size_t>(i + 1); }));
    ASSERT_TRUE(WaitUntil([&] { return l->Active() == 0; }));
  }
  EXPECT_EQ(calls, 2);
}

TEST_F(ListenerTest, DisposeStopsEveryHandlerAndWaitsForThem) {
  std::atomic<int> served = 0, stopped = 0;
  auto l = Start(IpcChannel::Control, AllowAll, Holding(&served, &stopped));
  int a = ConnectUnix(Path(IpcChannel::Control));
  int b = ConnectUnix(Path(IpcChannel::Control));
  ASSERT_TRUE(WaitUntil([&] { return served == 2; }));
  Dispose(l);
  listeners_.clear();
  EXPECT_EQ(stopped, 2);
  EXPECT_EQ(l->Active(), 0);
  EXPECT_EQ(Faults(), 0u);  // the stop's own cancellation is no fault
  EXPECT_EQ(ReadToEnd(a), "");
  EXPECT_EQ(ReadToEnd(b), "");
  EXPECT_LT(ConnectUnix(Path(IpcChannel::Control)), 0);  // nobody listens now
  ::close(a);
  ::close(b);
}

TEST_F(ListenerTest, APeerGoneBeforeItIsReadIsTokenUnreadable) {
  std::atomic<int> checks = 0;
  std::atomic<bool> hold{true};
  // The first connection keeps the accept loop busy in its check, so the
  // second peer is gone by the time it is read.
  Step first_in;
  Start(
      IpcChannel::Control,
      [&](const SocketCaller&) {
        if (checks++ == 0) first_in.Signal();
        while (hold) std::this_thread::sleep_for(5ms);
        return CallerCheck::Allowed;
      },
      Holding());
  const std::string path = Path(IpcChannel::Control);
  int first = ConnectUnix(path);
  // The fork waits until the loop is parked in the check: the other thread of the loop is idle.
  ASSERT_TRUE(first_in.Wait());
  PeerProcess gone([&] { return ConnectUnix(path) >= 0 ? 0 : 3; });
  EXPECT_EQ(gone.Wait(), 0);
  hold = false;
  ASSERT_TRUE(WaitUntil([&] { return Refusals().size() == 1; }));
  EXPECT_EQ(Refusals()[0].Reason, SocketRefusalReason::CallerRejected);
  EXPECT_EQ(Refusals()[0].Check, CallerCheck::TokenUnreadable);
  EXPECT_TRUE(Refusals()[0].Error);
  ::close(first);
}

// The descriptor table filled up under a limit of 512, and a client (a process of its own, which
// frees some of its copies first) connected to `path` and waiting for its close in the backlog.
// Fork works without free descriptors. The table is filled through `quiet`, which runs it while
// the listener's loop does nothing: an accept takes a descriptor number before it finds no
// connection and gives it back after, so one running beside the filling would leave that number
// free in a table that looks full.
class FullDescriptorTable {
 public:
  FullDescriptorTable(const std::string& path,
                      const std::function<void(const std::function<void()>&)>& quiet) {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    rlimit small = old_;
    small.rlim_cur = 512;
    EXPECT_GT(old_.rlim_cur, small.rlim_cur + 64) << "the test needs room above its limit";
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &small), 0);
    quiet([this] {
      for (int fd; (fd = ::dup(2)) >= 0;) filler_.push_back(fd);
    });
    EXPECT_GT(filler_.size(), 64u);
    client_ = std::make_unique<PeerProcess>([this, path] {
      for (int i = 0; i < 64; ++i) ::close(filler_[i]);
      int fd = ConnectUnix(path);
      if (fd < 0) return 3;
      char c;
      return ::read(fd, &c, 1) == 0 ? 0 : 4;
    });
  }
  ~FullDescriptorTable() { Release(); }
  void FreeOne() {
    ::close(filler_.back());
    filler_.pop_back();
  }
  // The old limit comes back first, so every descriptor above the small limit is free at one
  // instant: closing the fillers one by one would let an accept take the first freed one and
  // then find none for reading its peer.
  void Release() {
    ::setrlimit(RLIMIT_NOFILE, &old_);
    for (int fd : filler_) ::close(fd);
    filler_.clear();
  }
  PeerProcess& Client() { return *client_; }

 private:
  rlimit old_{};
  std::vector<int> filler_;
  std::unique_ptr<PeerProcess> client_;
};

TEST_F(ListenerTest, OutOfDescriptorsTheLoopWaitsAndGoesOn) {
#ifdef TRD_SANITIZE
  // The sanitizers' own checks need free descriptors (they probe memory through a pipe).
  GTEST_SKIP() << "not with the sanitizers";
#endif
  std::atomic<int> served = 0;
  Start(IpcChannel::Control, AllowAll, Holding(&served));
  FullDescriptorTable table(Path(IpcChannel::Control), Quietly());
  std::this_thread::sleep_for(350ms);  // several failed accepts
  EXPECT_EQ(served, 0);
  table.Release();
  EXPECT_TRUE(WaitUntil([&] { return served == 1; }));
  table.Client().Kill();
}

TEST_F(ListenerTest, ShortOfDescriptorsWhileReadingThePeerIsTheDaemonsFailure) {
#ifdef TRD_SANITIZE
  GTEST_SKIP() << "not with the sanitizers";
#endif
  Start(IpcChannel::Control, AllowAll, Holding());
  FullDescriptorTable table(Path(IpcChannel::Control), Quietly());
  // The accept takes the one descriptor freed here; reading the peer then finds none.
  table.FreeOne();
  bool faulted = WaitUntil([&] { return Faults() == 1; });
  table.Release();
  ASSERT_TRUE(faulted);
  EXPECT_TRUE(Refusals().empty()) << "not the peer's fault";
  EXPECT_EQ(table.Client().Wait(), 0);  // closed with nothing written
  try {
    std::lock_guard lock(mutex_);
    std::rethrow_exception(faults_[0]);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code().value(), EMFILE) << e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "another failure: " << e.what();
  }
}

}  // namespace
}  // namespace trd::daemon::ipc
