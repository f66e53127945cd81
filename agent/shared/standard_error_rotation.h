// Rotation of a log file that one of the process's own descriptors has open
// (the login-window agent's standard error): at 4 MiB the file becomes the
// single previous generation "<name>.1.log" and the descriptor moves on to a
// fresh, empty file under the same name. The name names a file at every moment.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace trd::agent::shared {

struct LogFileLimits {
  LogFileLimits() = delete;
  // A file of at least this size is due for rotation.
  static constexpr std::int64_t rotateBytes = 4'194'304;
  // A due file larger than this is cut to this size before it becomes the
  // previous generation.
  static constexpr std::int64_t maxFileBytes = 33'554'432;
};

// A failed rotation: the system call that failed and the errno it left.
class RotationFailure : public std::runtime_error {
 public:
  RotationFailure(std::string call, std::int32_t code);

  const std::string& call() const { return call_; }
  std::int32_t code() const { return code_; }

  friend bool operator==(const RotationFailure& a, const RotationFailure& b) {
    return a.call_ == b.call_ && a.code_ == b.code_;
  }

 private:
  std::string call_;
  std::int32_t code_;
};

class StandardErrorRotation {
 public:
  StandardErrorRotation() = delete;

  static constexpr std::int32_t standardError = 2;
  static constexpr std::string_view loginWindowAgentFiles[] = {
      "/var/log/com.qk.vrx.remote-desktop.agent.log",
      "/var/log/com.qk.vrx.remote-desktop.agent-dev.log",
  };

  class Outcome {
   public:
    enum class Case { rotated, notALogFile, notDue, rotatingElsewhere };

    static Outcome rotated(std::string previous) {
      return Outcome(Case::rotated, std::move(previous));
    }
    static Outcome notALogFile() { return Outcome(Case::notALogFile, {}); }
    static Outcome notDue() { return Outcome(Case::notDue, {}); }
    static Outcome rotatingElsewhere() { return Outcome(Case::rotatingElsewhere, {}); }

    Case kind() const { return kind_; }
    // The previous generation's path; only set for `rotated`.
    const std::string& previous() const { return previous_; }

    friend bool operator==(const Outcome& a, const Outcome& b) {
      return a.kind_ == b.kind_ && (a.kind_ != Case::rotated || a.previous_ == b.previous_);
    }

   private:
    Outcome(Case kind, std::string previous) : kind_(kind), previous_(std::move(previous)) {}

    Case kind_;
    std::string previous_;
  };

  // "/var/log/a.log" gives "/var/log/a.1.log"; none when the path is not a
  // ".log" file with a name before the extension.
  static std::optional<std::string> previousFile(std::string_view path);

  // Rotates the file that `descriptor` has open if it is one of `files` and
  // has reached LogFileLimits::rotateBytes. After `rotated` the descriptor
  // refers to the new, empty file, opened for appending; otherwise, and after a
  // failure, to the file it referred to before. Throws RotationFailure.
  static Outcome rotateIfDue(int descriptor, std::span<const std::string_view> files);
};

}  // namespace trd::agent::shared
