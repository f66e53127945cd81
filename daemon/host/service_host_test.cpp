#include "daemon/host/service_host.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/asio_cancellation.h"
#include "base/test_support.h"
#include "daemon/host/interop/failure.h"
#include "daemon/host/testing/memory_sink.h"

namespace trd::daemon::host {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct Journal {
  std::mutex mutex;
  std::vector<std::string> entries;
  void Add(std::string e) {
    std::lock_guard lock(mutex);
    entries.push_back(std::move(e));
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mutex);
    return entries;
  }
};

enum class Behaviour { RunUntilStopped, FailSoon, FailAtOnce, IgnoreStop, Complete };

class Part final : public BackgroundService {
 public:
  Part(asio::any_io_executor ex, std::string name, Journal& journal, Behaviour behaviour,
       std::chrono::milliseconds time = 20ms)
      : BackgroundService(std::move(ex)),
        name_(std::move(name)),
        journal_(journal),
        behaviour_(behaviour),
        time_(time) {}
  std::string_view Name() const override { return name_; }
  asio::awaitable<void> StartAsync(base::CancellationToken cancel) override {
    journal_.Add("start " + name_);
    co_await BackgroundService::StartAsync(cancel);
  }
  asio::awaitable<void> StopAsync(base::CancellationToken cancel) override {
    journal_.Add("stop " + name_);
    co_await BackgroundService::StopAsync(cancel);
  }

 protected:
  asio::awaitable<void> ExecuteAsync(base::CancellationToken stopping) override {
    switch (behaviour_) {
      case Behaviour::RunUntilStopped:
        co_await base::Delay(1h, stopping);
        break;
      case Behaviour::FailSoon:
        co_await base::Delay(time_, stopping);
        throw interop::IoException("The part broke.");
      case Behaviour::FailAtOnce:
        throw interop::IoException("The part broke at once.");
      case Behaviour::IgnoreStop:
        co_await base::Delay(time_);
        journal_.Add("ended " + name_);
        break;
      case Behaviour::Complete:
        break;
    }
  }

 private:
  std::string name_;
  Journal& journal_;
  Behaviour behaviour_;
  std::chrono::milliseconds time_;
};

class FailingStart final : public IHostedService {
 public:
  std::string_view Name() const override { return "FailingStart"; }
  asio::awaitable<void> StartAsync(base::CancellationToken) override {
    throw interop::InvalidOperationException("It can't start.");
    co_return;
  }
  asio::awaitable<void> StopAsync(base::CancellationToken) override { co_return; }
};

struct HostFixture {
  base::testing::IoThreads io{3};
  Journal journal;
  std::shared_ptr<testing::MemorySink> sink = std::make_shared<testing::MemorySink>();
  std::unique_ptr<ServiceHost> host = std::make_unique<ServiceHost>(
      io.executor(), logging::LoggerFactory(sink).CreateLogger(ServiceHost::kCategory));
  std::shared_ptr<Part> Add(std::string name, Behaviour b, std::chrono::milliseconds t = 20ms) {
    auto part = std::make_shared<Part>(io.executor(), std::move(name), journal, b, t);
    host->Add(part);
    return part;
  }
};

TEST(ServiceHostTest, StartsInOrderAndStopsInReverse) {
  HostFixture f;
  auto a = f.Add("A", Behaviour::RunUntilStopped);
  f.Add("B", Behaviour::Complete);
  f.Add("C", Behaviour::RunUntilStopped);
  f.io.Run([&]() -> asio::awaitable<void> {
    co_await f.host->StartAsync();
    f.host->RequestStop();
    f.host->RequestStop();  // a second request changes nothing
    co_await f.host->WaitForStopRequestAsync();
    co_await f.host->StopAsync();
  });
  EXPECT_THAT(f.journal.Get(),
              ElementsAre("start A", "start B", "start C", "stop C", "stop B", "stop A"));
  EXPECT_TRUE(a->ExecuteTask().IsDone());
  EXPECT_EQ(HostExit::Code(f.host->Parts()), 0);
}

TEST(ServiceHostTest, AFailedBackgroundOperationStopsEverythingWithExitOne) {
  HostFixture f;
  f.Add("A", Behaviour::RunUntilStopped);
  f.Add("Broken", Behaviour::FailSoon);
  f.io.Run([&]() -> asio::awaitable<void> {
    co_await f.host->StartAsync();
    co_await f.host->WaitForStopRequestAsync();  // asked by the failure, nobody else
    co_await f.host->StopAsync();
  });
  EXPECT_THAT(f.journal.Get(), ElementsAre("start A", "start Broken", "stop Broken", "stop A"));
  EXPECT_EQ(HostExit::Code(f.host->Parts()), 1);
  EXPECT_THAT(f.sink->Lines(), ::testing::Contains(HasSubstr(
                                   "fail: TovanRemoteDesktop.Daemon.ServiceHost[0] Broken's "
                                   "background operation failed; the daemon stops, for "
                                   "launchd to start it again. IoException: The part broke.")));
}

// An operation that fails before its first suspension (a socket that can't be made) fails its
// part's start: the failure leaves the start sequence, no later part starts, and it isn't
// reported as the failure of a running part.
TEST(ServiceHostTest, AnOperationFailingAtOnceFailsItsStart) {
  HostFixture f;
  auto a = f.Add("A", Behaviour::RunUntilStopped);
  f.Add("Broken", Behaviour::FailAtOnce);
  f.Add("C", Behaviour::RunUntilStopped);
  try {
    f.io.Run([&]() -> asio::awaitable<void> { co_await f.host->StartAsync(); });
    ADD_FAILURE() << "the start didn't fail";
  } catch (const interop::IoException& e) {
    EXPECT_STREQ(e.what(), "The part broke at once.");
  }
  EXPECT_THAT(f.journal.Get(), ElementsAre("start A", "start Broken"));
  EXPECT_THAT(f.sink->Lines(), ::testing::Not(::testing::Contains(HasSubstr("failed"))));
  EXPECT_THAT(f.sink->Lines(), ::testing::Not(::testing::Contains(HasSubstr("started"))));
  EXPECT_FALSE(f.host->Stopping().IsCancellationRequested());
  f.host.reset();
  f.io.Run([&]() -> asio::awaitable<void> { co_await a->ExecuteTask().WaitAsync(); });
  EXPECT_FALSE(a->Failed());
}

TEST(ServiceHostTest, AFailedStartEndsTheSequenceAndDisposalCancelsTheStarted) {
  HostFixture f;
  auto a = f.Add("A", Behaviour::RunUntilStopped);
  f.host->Add(std::make_shared<FailingStart>());
  f.Add("C", Behaviour::RunUntilStopped);
  EXPECT_THROW(f.io.Run([&]() -> asio::awaitable<void> { co_await f.host->StartAsync(); }),
               interop::InvalidOperationException);
  EXPECT_THAT(f.journal.Get(), ElementsAre("start A"));
  f.host.reset();
  f.io.Run([&]() -> asio::awaitable<void> { co_await a->ExecuteTask().WaitAsync(); });
  EXPECT_TRUE(a->ExecuteTask().IsCancelled());
  EXPECT_FALSE(a->Failed());  // cancelled by its own stopping signal
}

TEST(ServiceHostTest, APartLeftRunningAfterTheLimitIsNotDestroyedUnderItsOperation) {
  HostFixture f;
  // The slow part runs for far longer than the stop's limit, so that even a loaded machine
  // ends the stop first.
  std::weak_ptr<Part> slow = f.Add("Slow", Behaviour::IgnoreStop, 3s);
  f.Add("Quick", Behaviour::RunUntilStopped);
  f.io.Run([&]() -> asio::awaitable<void> {
    co_await f.host->StartAsync();
    co_await f.host->StopAsync(50ms);
  });
  // Both parts were asked, the slow one last, and the stop didn't wait for it to end.
  EXPECT_THAT(f.journal.Get(), ElementsAre("start Slow", "start Quick", "stop Quick", "stop Slow"));
  f.host.reset();
  EXPECT_FALSE(slow.expired());
  EXPECT_TRUE(base::testing::WaitUntil([&] { return slow.expired(); }));
  EXPECT_THAT(f.journal.Get(), ::testing::Contains("ended Slow"));
}

}  // namespace
}  // namespace trd::daemon::host
