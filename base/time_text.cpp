#include "base/time_text.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstdio>

namespace trd::base {

void AppendTimeSpan(std::string& out, std::chrono::nanoseconds span) {
  int64_t ticks = span.count() / 100;  // 100 ns units, as the seven fraction digits count
  if (ticks < 0) {
    out += '-';
    ticks = -ticks;
  }
  int64_t days = ticks / (86400LL * 10000000);
  int64_t rest = ticks % (86400LL * 10000000);
  int64_t hours = rest / (3600LL * 10000000);
  rest %= 3600LL * 10000000;
  int64_t minutes = rest / (60LL * 10000000);
  rest %= 60LL * 10000000;
  int64_t seconds = rest / 10000000;
  int64_t fraction = rest % 10000000;
  char buffer[64];
  if (days > 0) {
    std::snprintf(buffer, sizeof buffer, "%lld.", static_cast<long long>(days));
    out += buffer;
  }
  std::snprintf(buffer, sizeof buffer, "%02lld:%02lld:%02lld", static_cast<long long>(hours),
                static_cast<long long>(minutes), static_cast<long long>(seconds));
  out += buffer;
  if (fraction > 0) {
    std::snprintf(buffer, sizeof buffer, ".%07lld", static_cast<long long>(fraction));
    out += buffer;
  }
}

std::string SecondsText(std::chrono::nanoseconds span) {
  // fmt's shortest round-trip form; a whole number gets ".0", an exponent form stays as it is.
  std::string number = fmt::format("{}", std::chrono::duration<double>(span).count());
  if (number.find_first_of(".eEn") == std::string::npos) number += ".0";
  return number + " seconds";
}

std::string IntervalText(std::chrono::nanoseconds span) {
  return fmt::format("seconds({})", span.count() / 1'000'000'000);
}

}  // namespace trd::base
