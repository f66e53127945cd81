// What every daemon-bound verb ends in: one text and the exit code the process leaves with.
#pragma once

#include <string>

namespace trd::daemon::host::cli {

// The exit codes of the command line, shared by all verbs.
struct CliExit {
  static constexpr int kDone = 0;
  static constexpr int kFailed = 1;  // also: the daemon didn't answer
  static constexpr int kUsage = 2;   // the command line or what standard input holds
  static constexpr int kNotRunning = 3;
  static constexpr int kNotRoot = 4;
  static constexpr int kUntrustedServer = 5;  // the listener's end isn't root's
  static constexpr int kRefused = 6;          // refused for good: this input can't succeed
  static constexpr int kNotNow = 7;           // not available now: try again
  static constexpr int kTooManyAttempts = 8;  // try again after a minute
};

struct VerbResult {
  int Code = CliExit::kDone;
  std::string Text;
  friend bool operator==(const VerbResult&, const VerbResult&) = default;
};

}  // namespace trd::daemon::host::cli
