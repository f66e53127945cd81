#include "daemon/remote/relay_backoff.h"

#include <gtest/gtest.h>

#include <deque>

namespace trd::daemon::remote {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// A random source that returns the fractions given, the last one repeating.
RelayBackoff::RandomSource Fractions(std::deque<double> values) {
  return [values = std::move(values)]() mutable {
    const double v = values.front();
    if (values.size() > 1) values.pop_front();
    return v;
  };
}

constexpr double kJustBelowOne = 0.999999;

nanoseconds DelayOf(const RelayRetry& r) {
  EXPECT_FALSE(r.ForgetCredential);
  return r.Delay.value_or(-1s);
}

TEST(RelayBackoffTest, FailuresDoubleFromHalfASecondToTheCeiling) {
  RelayBackoff low(Fractions({0.0}));
  RelayBackoff high(Fractions({kJustBelowOne}));
  const nanoseconds lows[] = {500ms, 1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s};
  const nanoseconds highs[] = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s};
  for (nanoseconds expected : lows)
    EXPECT_EQ(DelayOf(low.Next(RelayEnd::Failed, 0s, {})), expected);
  for (nanoseconds expected : highs) {
    const nanoseconds d = DelayOf(high.Next(RelayEnd::Replaced, 0s, {}));
    EXPECT_LT(d, expected);
    EXPECT_GE(d, expected - 1ms);
  }
  EXPECT_EQ(low.Attempts(), RelayBackoff::kMaxAttempts);
}

TEST(RelayBackoffTest, AMinuteWelcomedStartsAgainAndLessDoesNot) {
  RelayBackoff b(Fractions({0.0}));
  for (int i = 0; i < 4; ++i) b.Next(RelayEnd::Failed, 0s, {});
  EXPECT_EQ(DelayOf(b.Next(RelayEnd::Failed, 59900ms, {})), 8s);
  EXPECT_EQ(DelayOf(b.Next(RelayEnd::Replaced, 60s, {})), 500ms);
  EXPECT_EQ(b.Attempts(), 1);
}

TEST(RelayBackoffTest, UnauthorizedWaitsHalfAnHourToAnHourAndKeepsTheCount) {
  RelayBackoff b(Fractions({0.0, 0.0, 0.0, kJustBelowOne, 0.0}));
  b.Next(RelayEnd::Failed, 0s, {});
  b.Next(RelayEnd::Failed, 0s, {});
  EXPECT_EQ(DelayOf(b.Next(RelayEnd::Unauthorized, 0s, 10min)), 30min);
  const nanoseconds upper = DelayOf(b.Next(RelayEnd::Unauthorized, 0s, {}));
  EXPECT_LT(upper, 60min);
  EXPECT_GT(upper, 59min);
  EXPECT_EQ(DelayOf(b.Next(RelayEnd::Failed, 0s, {})), 2s);  // the third step
}

TEST(RelayBackoffTest, AnAskedWaitIsHonouredUpToAnHour) {
  RelayBackoff b(Fractions({0.0, 0.0}));
  EXPECT_EQ(DelayOf(b.Next(RelayEnd::Failed, 0s, 2h)), 1h);
  RelayBackoff between(Fractions({0.0, 0.5}));
  EXPECT_EQ(DelayOf(between.Next(RelayEnd::Failed, 0s, 120s)), 150s);
  for (nanoseconds ignored : {0s, -5s}) {
    RelayBackoff c(Fractions({0.0}));
    EXPECT_EQ(DelayOf(c.Next(RelayEnd::Failed, 0s, ignored)), 500ms);
  }
  // Seventh failure: a base of 60 s beats an asked 10 s.
  RelayBackoff seventh(Fractions({0.0}));
  for (int i = 0; i < 6; ++i) seventh.Next(RelayEnd::Failed, 0s, {});
  EXPECT_EQ(DelayOf(seventh.Next(RelayEnd::Failed, 0s, 10s)), 30s);
}

TEST(RelayBackoffTest, RemovalForgetsAndAWakeReconnectsAtOnce) {
  RelayBackoff b(Fractions({0.0}));
  for (int i = 0; i < 3; ++i) b.Next(RelayEnd::Failed, 0s, {});
  for (RelayEnd end : {RelayEnd::Removed, RelayEnd::Uninstall}) {
    EXPECT_EQ(b.Next(end, 0s, {}), (RelayRetry{std::nullopt, true}));
  }
  EXPECT_EQ(b.Attempts(), 3);
  EXPECT_EQ(b.Next(RelayEnd::Resumed, 0s, {}), (RelayRetry{0s, false}));
  EXPECT_EQ(DelayOf(b.Next(RelayEnd::Failed, 0s, {})), 500ms);
  EXPECT_THROW(b.Next(static_cast<RelayEnd>(6), 0s, {}), std::invalid_argument);
}

TEST(RelayBackoffTest, CloseCodesAndTextForm) {
  EXPECT_EQ(RelayBackoff::FromCloseCode(4409), RelayEnd::Replaced);
  EXPECT_EQ(RelayBackoff::FromCloseCode(4410), RelayEnd::Removed);
  for (std::optional<int> other : {std::optional<int>(1000), std::optional<int>(1006),
                                   std::optional<int>(4411), std::optional<int>()}) {
    EXPECT_EQ(RelayBackoff::FromCloseCode(other), RelayEnd::Failed);
  }
  EXPECT_EQ(LogText(RelayRetry{1500ms, false}),
            "RelayRetry { Delay = 00:00:01.5000000, ForgetCredential = False }");
  EXPECT_EQ(LogText(RelayRetry{std::nullopt, true}),
            "RelayRetry { Delay = , ForgetCredential = True }");
}

TEST(RelayBackoffTest, SharedRandomStaysInItsRange) {
  RelayBackoff b;
  for (int i = 0; i < 200; ++i) {
    const nanoseconds d = b.Jitter(10s);
    EXPECT_GE(d, 5s);
    EXPECT_LT(d, 10s);
  }
}

}  // namespace
}  // namespace trd::daemon::remote
