#include "daemon/remote/access_key_report.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>

#include "base/test_support.h"
#include "daemon/host/testing/memory_log.h"
#include "daemon/remote/relay_access.h"

namespace trd::daemon::remote {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Waits on a clock that moves only when told. Every wait asked for is recorded; the test
// advances the clock past it (or lets waits end at once).
class ManualDelays {
 public:
  explicit ManualDelays(bool immediate = false) : immediate_(immediate) {}
  AccessKeyReport::Delay Delay() {
    return [this](nanoseconds wait, base::CancellationToken cancel) -> asio::awaitable<void> {
      base::OneShot done;
      {
        std::lock_guard lock(mu_);
        asked_.push_back(wait);
        if (immediate_) {
          now_ += wait;
          done.Fire();
        } else {
          pending_.push_back({now_ + wait, done});
        }
      }
      changed_.notify_all();
      co_await done.WaitAsync(cancel);
    };
  }
  // Waits (bounded) until `n` waits were asked for.
  bool AwaitAsked(std::size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, base::testing::kGenerous, [&] { return asked_.size() >= n; });
  }
  void Advance(nanoseconds by) {
    std::lock_guard lock(mu_);
    now_ += by;
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->first <= now_) {
        it->second.Fire();
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::vector<nanoseconds> Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  bool immediate_;
  std::mutex mu_;
  std::condition_variable changed_;
  nanoseconds now_{0};
  std::vector<nanoseconds> asked_;
  std::vector<std::pair<nanoseconds, base::OneShot>> pending_;
};

// A client that answers from a script (the last answer repeats) and records what it was sent.
class ScriptedClient final : public IAccessKeyRequiredApi {
 public:
  explicit ScriptedClient(std::deque<AccessKeyReportResult> script) : script_(std::move(script)) {}
  asio::awaitable<AccessKeyReportResult> ReportAsync(bool required, BearerCredentialPtr credential,
                                                     base::CancellationToken) override {
    std::lock_guard lock(mu_);
    sent_.push_back(required);
    EXPECT_TRUE(credential);
    AccessKeyReportResult r = script_.front();
    if (script_.size() > 1) script_.pop_front();
    co_return r;
  }
  std::vector<bool> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  void Then(std::deque<AccessKeyReportResult> script) {
    std::lock_guard lock(mu_);
    script_ = std::move(script);
  }

 private:
  std::mutex mu_;
  std::deque<AccessKeyReportResult> script_;
  std::vector<bool> sent_;
};

struct Settings {
  std::mutex mu;
  std::optional<AccessKeySetting> setting;
  bool unreadable = false;
  std::atomic<int> reads{0};
  void Set(std::optional<bool> required) {
    std::lock_guard lock(mu);
    setting = required ? std::optional<AccessKeySetting>(AccessKeySetting{
                             std::make_shared<const BearerCredential>("tok"), *required})
                       : std::nullopt;
  }
  AccessKeyReport::SettingSource Source() {
    return [this](base::CancellationToken) -> asio::awaitable<std::optional<AccessKeySetting>> {
      std::lock_guard lock(mu);
      ++reads;
      if (unreadable) {
        throw RelayConnectionException("The machine credential couldn't be read just now.");
      }
      co_return setting;
    };
  }
};

struct Fixture {
  host::testing::MemoryLoggers loggers;
  Settings settings;
  ManualDelays delays;
  std::shared_ptr<ScriptedClient> client;
  std::shared_ptr<AccessKeyReport> report;
  Fixture(std::deque<AccessKeyReportResult> script, bool immediate, std::function<double()> random)
      : delays(immediate), client(std::make_shared<ScriptedClient>(std::move(script))) {
    report = std::make_shared<AccessKeyReport>(
        client, settings.Source(), std::make_shared<AccessKeyReportLog>(loggers.factory),
        delays.Delay(), std::move(random));
  }
  std::vector<int> Ids() const { return loggers.log->Ids(); }
};

TEST(AccessKeyReport, FiveFailedAttemptsBackOffWithJitterAndGiveUp) {
  Fixture f({AccessKeyReportResult::Later("503")}, /*immediate=*/true, nullptr);
  f.settings.Set(true);
  base::testing::IoThreads io;
  io.Run([&]() -> asio::awaitable<void> { co_await f.report->ReportAsync(base::OneShot(), {}); });
  EXPECT_EQ(f.Ids(), (std::vector<int>{2503, 2503, 2503, 2503, 2504}));
  const auto asked = f.delays.Asked();
  ASSERT_EQ(asked.size(), 4u);
  const nanoseconds bounds[] = {1s, 2s, 4s, 8s};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_GE(asked[i], bounds[i]);
    EXPECT_LT(asked[i], 2 * bounds[i]);
  }
  const auto lines = f.loggers.log->Lines();
  EXPECT_NE(lines[0].find("(503, attempt 1): tried again in 00:00:0"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[4].find("after 5 attempts (503)"), std::string::npos) << lines[4];
  EXPECT_EQ(f.client->Sent().size(), 5u);
}

TEST(AccessKeyReport, BackoffTable) {
  Fixture f({AccessKeyReportResult::Later("x")}, true, [] { return 0.0; });
  EXPECT_EQ(f.report->Backoff(1, std::nullopt), 1s);
  EXPECT_EQ(f.report->Backoff(5, std::nullopt), 16s);
  EXPECT_EQ(f.report->Backoff(6, std::nullopt), 30s);
  EXPECT_EQ(f.report->Backoff(50, std::nullopt), 30s);
  EXPECT_EQ(f.report->Backoff(1, 3h), 1h);
  EXPECT_EQ(f.report->Backoff(1, 1s), 1s);
  EXPECT_EQ(f.report->Backoff(1, 5s), 5s);
  Fixture high({AccessKeyReportResult::Later("x")}, true, [] { return 0.999999; });
  EXPECT_LT(high.report->Backoff(6, std::nullopt), 60s);
  EXPECT_GT(high.report->Backoff(6, std::nullopt), 59s);
}

TEST(AccessKeyReport, RetryAfterOfThreeHoursWaitsOneHour) {
  Fixture f({AccessKeyReportResult::Later("429", 3h), AccessKeyReportResult::TakenWith(true)}, true,
            nullptr);
  f.settings.Set(true);
  base::testing::IoThreads io;
  io.Run([&]() -> asio::awaitable<void> { co_await f.report->ReportAsync(base::OneShot(), {}); });
  EXPECT_EQ(f.delays.Asked(), (std::vector<nanoseconds>{1h}));
  EXPECT_EQ(f.Ids(), (std::vector<int>{2503, 2501}));
}

TEST(AccessKeyReport, UnreadableSettingIsRetriedLikeAnyFailure) {
  Fixture f({AccessKeyReportResult::TakenWith(false)}, false, nullptr);
  f.settings.Set(false);
  f.settings.unreadable = true;
  base::testing::IoThreads io;
  auto done = io.Start(
      [&]() -> asio::awaitable<void> { co_await f.report->ReportAsync(base::OneShot(), {}); });
  ASSERT_TRUE(f.delays.AwaitAsked(1));
  {
    std::lock_guard lock(f.settings.mu);
    f.settings.unreadable = false;
  }
  f.delays.Advance(2s);
  done.get();
  EXPECT_NE(f.loggers.log->Lines()[0].find("(the credential couldn't be read, attempt 1)"),
            std::string::npos);
  EXPECT_EQ(f.Ids().back(), 2501);
}

// The run over a change series and a welcome series the test fires.
struct RunningReport {
  base::SignalSeries changes, welcomes;
  std::atomic<int> welcome_waits{0};  // how often the run asked for the next welcome
  base::CancellationSource stop;
  std::future<void> running;
  base::testing::IoThreads io;
  void Start(AccessKeyReport& report) {
    running = io.Start([&]() -> asio::awaitable<void> {
      try {
        co_await report.RunAsync([this] { return changes.Next(); },
                                 [this] {
                                   ++welcome_waits;
                                   return welcomes.Next();
                                 },
                                 stop.Token());
      } catch (const std::exception& e) {
        if (!base::IsCancellation(e)) throw;
      }
    });
  }
  // Waits (bounded) until the run asked for its `n`th welcome.
  bool Waiting(int n) {
    const auto end = std::chrono::steady_clock::now() + base::testing::kGenerous;
    while (welcome_waits < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::yield();
    }
    return true;
  }
  // Fires a welcome once the run waits for its `n`th.
  bool Welcome(int n) {
    if (!Waiting(n)) return false;
    welcomes.Fire();
    return true;
  }
  ~RunningReport() {
    stop.Cancel();
    if (running.valid()) running.get();
  }
};

// Waits (bounded) until the client was sent `n` reports.
bool AwaitSent(ScriptedClient& client, std::size_t n) {
  const auto end = std::chrono::steady_clock::now() + base::testing::kGenerous;
  while (client.Sent().size() < n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(AccessKeyReport, NothingIsSentUntilEnrolledThenAtOnce) {
  Fixture f({AccessKeyReportResult::TakenWith(true)}, false, nullptr);
  RunningReport run;
  run.Start(*f.report);
  // Not enrolled: a welcome reports nothing either (nothing was confirmed, so the report runs,
  // and finds no setting again).
  ASSERT_TRUE(run.Welcome(1));
  ASSERT_TRUE(run.Waiting(2));
  EXPECT_TRUE(f.client->Sent().empty());
  f.settings.Set(true);
  run.changes.Fire();
  ASSERT_TRUE(AwaitSent(*f.client, 1));
  EXPECT_EQ(f.client->Sent(), std::vector<bool>{true});
}

TEST(AccessKeyReport, WelcomesReportOnlyWhatTheBackendMayNotHave) {
  Fixture f({AccessKeyReportResult::TakenWith(true)}, false, nullptr);
  f.settings.Set(true);
  RunningReport run;
  run.Start(*f.report);
  ASSERT_TRUE(AwaitSent(*f.client, 1));
  // Taken and unchanged: a welcome reads the setting and sends nothing.
  const int reads = f.settings.reads;
  ASSERT_TRUE(run.Welcome(1));
  const auto end = std::chrono::steady_clock::now() + base::testing::kGenerous;
  while (f.settings.reads == reads && std::chrono::steady_clock::now() < end) {
    std::this_thread::yield();
  }
  EXPECT_EQ(f.settings.reads, reads + 1);
  EXPECT_EQ(f.client->Sent().size(), 1u);
  // The key removed at the computer: a change reports at once. The backend answers with
  // another value than sent (2502), so the next welcome reports again.
  f.settings.Set(false);
  run.changes.Fire();
  ASSERT_TRUE(AwaitSent(*f.client, 2));
  ASSERT_TRUE(run.Welcome(3));
  ASSERT_TRUE(AwaitSent(*f.client, 3));
  EXPECT_EQ(f.client->Sent(), (std::vector<bool>{true, false, false}));
  const auto lines = f.loggers.log->Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines[1].find("answered access key required True to a report of False"),
            std::string::npos)
      << lines[1];
}

TEST(AccessKeyReport, ACredentialChangeDuringAWaitStartsAFreshReport) {
  Fixture f({AccessKeyReportResult::Later("503")}, false, nullptr);
  f.settings.Set(true);
  RunningReport run;
  run.Start(*f.report);
  ASSERT_TRUE(f.delays.AwaitAsked(1));
  f.client->Then({AccessKeyReportResult::TakenWith(true)});
  run.changes.Fire();
  ASSERT_TRUE(AwaitSent(*f.client, 2));
  const auto end = std::chrono::steady_clock::now() + base::testing::kGenerous;
  while (f.Ids().size() < 2 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  EXPECT_EQ(f.Ids(), (std::vector<int>{2503, 2501}));
  EXPECT_EQ(f.delays.Asked().size(), 1u);  // the wait was never waited out
}

}  // namespace
}  // namespace trd::daemon::remote
