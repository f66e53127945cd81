#include "base/time_text.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace trd::base {
namespace {

using namespace std::chrono_literals;

TEST(TimeTextTest, TheThreeForms) {
  struct Case {
    std::chrono::nanoseconds span;
    const char* time_span;
    const char* seconds;
    const char* interval;
  };
  const Case cases[] = {
      {0ns, "00:00:00", "0.0 seconds", "seconds(0)"},
      {5s, "00:00:05", "5.0 seconds", "seconds(5)"},
      {250ms, "00:00:00.2500000", "0.25 seconds", "seconds(0)"},
      {1h + 30min + 5s, "01:30:05", "5405.0 seconds", "seconds(5405)"},
      {26h + 1s + 500ms, "1.02:00:01.5000000", "93601.5 seconds", "seconds(93601)"},
      // Below one tick the fraction is dropped; the seconds keep every digit.
      {150ns, "00:00:00.0000001", "1.5e-07 seconds", "seconds(0)"},
      {-2500ms, "-00:00:02.5000000", "-2.5 seconds", "seconds(-2)"},
  };
  for (const Case& c : cases) {
    std::string text = "at ";
    AppendTimeSpan(text, c.span);
    EXPECT_EQ(text, std::string("at ") + c.time_span) << c.span.count();
    EXPECT_EQ(SecondsText(c.span), c.seconds) << c.span.count();
    EXPECT_EQ(IntervalText(c.span), c.interval) << c.span.count();
  }
}

}  // namespace
}  // namespace trd::base
