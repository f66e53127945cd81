// The update record "last-update" that an update run leaves for the daemon's status and the
// audit trail, the mark "last-update.recorded" of the record last written to the trail, and
// the update service's device id "device-id". All three are small files of the updates
// folder (small_file.h), mode 0600.
//
// "last-update" is three lines, each ended by "\n":
//   Installed | RolledBack | Failed | Superseded
//   the version the update was for, a.b.c.d
//   when the run ended, local time with its offset: yyyy-MM-ddTHH:mm:ss.fffffff+hh:mm
// "last-update.recorded" is the third of those lines, then "\n".
// "device-id" is 32 lower-case hexadecimal digits, then "\n".
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/host/agent_version.h"
#include "daemon/update/update_folder.h"

namespace trd::daemon::update {

// A moment as a local time with its UTC offset, in whole 100-nanosecond ticks.
struct FinishedTime {
  using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
  std::chrono::sys_time<Ticks> Instant;  // UTC
  std::chrono::minutes Offset{0};        // local time minus UTC

  // Now, with the offset of the machine's local time zone.
  static FinishedTime Now();
  static FinishedTime Of(std::chrono::system_clock::time_point instant,
                         std::chrono::minutes offset);
  std::chrono::system_clock::time_point Utc() const {
    return std::chrono::time_point_cast<std::chrono::system_clock::duration>(Instant);
  }

  // "yyyy-MM-ddTHH:mm:ss.fffffff+hh:mm" (seven fraction digits; the offset always written).
  std::string Format() const;
  // Exactly that form: no white space, a valid date and time, an offset within +-14:00.
  static std::optional<FinishedTime> TryParse(std::string_view text);
};

struct UpdateRecord {
  pb::UpdateOutcome Outcome = pb::UPDATE_OUTCOME_UNSPECIFIED;
  host::AgentVersion Version;
  FinishedTime FinishedAt;

  // The three line texts. An outcome other than Installed, RolledBack, Failed or Superseded
  // is an `ArgumentOutOfRangeException` "Outcome" ("Not an outcome an update ends with.").
  std::array<std::string, 3> Format() const;
  static std::optional<UpdateRecord> TryParse(std::string_view outcome, std::string_view version,
                                              std::string_view finished);
  // "Installed", "RolledBack", "Failed", "Superseded"; none for any other value.
  static std::optional<std::string_view> OutcomeName(pb::UpdateOutcome outcome);

  // Equal outcome, version and instant (the offset it was written with doesn't count).
  friend bool operator==(const UpdateRecord& a, const UpdateRecord& b) {
    return a.Outcome == b.Outcome && a.Version == b.Version &&
           a.FinishedAt.Instant == b.FinishedAt.Instant;
  }
};

class UpdateRecordFile {
 public:
  explicit UpdateRecordFile(std::shared_ptr<const UpdateFolder> folder);

  // Replaces "last-update". Failures propagate.
  void Write(const UpdateRecord& record) const;
  // The record in "last-update": exactly three lines that parse; none otherwise.
  std::optional<UpdateRecord> TryRead() const;
  // The mark of the record last written to the audit trail: the one this object saved, else
  // the single line of "last-update.recorded"; none otherwise.
  std::optional<std::string> ReadRecorded() const;
  // Keeps `mark` in memory, then writes it to "last-update.recorded"; false when the write
  // failed (the mark in memory stays, so the record isn't audited twice while the daemon
  // runs). An empty mark is an `ArgumentException` "mark".
  bool SaveRecorded(const std::string& mark);

 private:
  std::shared_ptr<const UpdateFolder> folder_;
  mutable std::mutex mutex_;
  std::optional<std::string> saved_;
};

class UpdateSettingsFile {
 public:
  explicit UpdateSettingsFile(std::shared_ptr<const UpdateFolder> folder);

  // The id in "device-id"; when there is none (or not exactly one line of 32 lower-case hex
  // digits), a new random one, saved. A failure to save propagates.
  std::string DeviceId() const;

 private:
  std::shared_ptr<const UpdateFolder> folder_;
};

}  // namespace trd::daemon::update
