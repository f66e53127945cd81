#include "daemon/host/cli/control_wait.h"

#include <gtest/gtest.h>

namespace trd::daemon::host::cli {
namespace {

using namespace std::chrono_literals;

// Time that moves only by the pauses taken.
class PausedTime final : public IWaitTime {
 public:
  std::chrono::steady_clock::time_point Now() const override { return now_; }
  void Pause(std::chrono::steady_clock::duration span, base::CancellationToken token) override {
    ++pauses;
    token.ThrowIfCancellationRequested();
    now_ += span;
  }
  int pauses = 0;

 private:
  std::chrono::steady_clock::time_point now_{1h};
};

TEST(ControlWait, TriesWithinTheWaitingPeriod) {
  struct Case {
    std::chrono::seconds period;
    int answer_at;  // the try that reaches the daemon, 0 for none
    int tries;
    VerbResult result;
  };
  const VerbResult not_running{
      3, "Tovan Remote Desktop isn't running. Restart the computer to start it."};
  const Case cases[] = {
      {0s, 0, 1, not_running},
      {60s, 0, 61, not_running},
      {60s, 3, 3, {0, "answered"}},
      {0s, 1, 1, {5, "answered"}},
  };
  for (const Case& c : cases) {
    PausedTime time;
    int tries = 0;
    VerbResult result = ControlWait::Run(
        [&](base::CancellationToken) -> std::optional<VerbResult> {
          if (++tries == c.answer_at) return c.result;
          return std::nullopt;
        },
        c.period, time, {});
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(tries, c.tries);
    EXPECT_EQ(time.pauses, c.tries - 1);
  }
}

TEST(ControlWait, CancellationEndsTheWaitAsNoAnswerInTime) {
  PausedTime time;
  base::CancellationSource source;
  VerbResult result = ControlWait::Run(
      [&](base::CancellationToken) -> std::optional<VerbResult> {
        source.Cancel();  // fires before the pause
        return std::nullopt;
      },
      60s, time, source.Token());
  EXPECT_EQ(result,
            (VerbResult{1, "Tovan Remote Desktop didn't answer in time. Run status to check it."}));

  // The same from inside a try.
  base::CancellationSource inside;
  result = ControlWait::Run(
      [&](base::CancellationToken token) -> std::optional<VerbResult> {
        inside.Cancel();
        token.ThrowIfCancellationRequested();
        return std::nullopt;
      },
      0s, time, inside.Token());
  EXPECT_EQ(result.Code, 1);
}

TEST(ControlWait, OtherFailuresPassThrough) {
  PausedTime time;
  EXPECT_THROW(ControlWait::Run(
                   [](base::CancellationToken) -> std::optional<VerbResult> {
                     throw std::logic_error("a programming error");
                   },
                   60s, time, {}),
               std::logic_error);
  // A cancellation the caller didn't ask for is not the caller's time-out.
  EXPECT_THROW(
      ControlWait::Run(
          [](base::CancellationToken) -> std::optional<VerbResult> { base::ThrowCancelled(); }, 0s,
          time, {}),
      std::exception);
  EXPECT_EQ(ControlWait::NoAnswerText("access key"),
            "Tovan Remote Desktop didn't answer the access key request. Run status to check it.");
}

TEST(SystemWaitTime, APauseEndsEarlyWhenCancelled) {
  SystemWaitTime time;
  base::CancellationSource source(10ms);
  auto start = time.Now();
  EXPECT_THROW(time.Pause(1h, source.Token()), std::exception);
  EXPECT_LT(time.Now() - start, 1h);
  EXPECT_NO_THROW(time.Pause(1ms, {}));
}

}  // namespace
}  // namespace trd::daemon::host::cli
