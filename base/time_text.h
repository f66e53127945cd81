// The text forms of time spans that the programs print, each made here only.
//
//   AppendTimeSpan   "[-][d.]hh:mm:ss[.fffffff]"  whole 100 ns ticks; days and fraction only
//                    when present (the daemon's log values: 00:00:30, 1.02:03:04.5000000)
//   SecondsText      "<seconds> seconds"  the shortest decimal that reads back as the same
//                    double, with at least one digit after the point (5.0 seconds, 0.25 seconds)
//   IntervalText     "seconds(<n>)"  whole seconds, truncated toward zero (seconds(3))
#ifndef TRD_BASE_TIME_TEXT_H_
#define TRD_BASE_TIME_TEXT_H_

#include <chrono>
#include <string>

namespace trd::base {

void AppendTimeSpan(std::string& out, std::chrono::nanoseconds span);
std::string SecondsText(std::chrono::nanoseconds span);
std::string IntervalText(std::chrono::nanoseconds span);

}  // namespace trd::base

#endif  // TRD_BASE_TIME_TEXT_H_
