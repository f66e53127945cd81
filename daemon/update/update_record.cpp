#include "daemon/update/update_record.h"

#include <time.h>

#include <cstdio>

#include "daemon/host/interop/failure.h"
#include "daemon/host/interop/lib_system.h"
#include "daemon/update/firmware_query.h"
#include "daemon/update/small_file.h"

namespace trd::daemon::update {

using host::interop::ArgumentException;

namespace {

constexpr std::chrono::minutes kMaxOffset{14 * 60};

// The digits of text[at, at + count) as a number, or -1.
int Digits(std::string_view text, size_t at, size_t count) {
  int value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

FinishedTime FinishedTime::Of(std::chrono::system_clock::time_point instant,
                              std::chrono::minutes offset) {
  return FinishedTime{std::chrono::floor<Ticks>(instant), offset};
}

FinishedTime FinishedTime::Now() {
  const auto now = std::chrono::system_clock::now();
  const time_t seconds = std::chrono::system_clock::to_time_t(now);
  struct tm local {};
  ::localtime_r(&seconds, &local);
  return Of(
      now, std::chrono::duration_cast<std::chrono::minutes>(std::chrono::seconds(local.tm_gmtoff)));
}

std::string FinishedTime::Format() const {
  using namespace std::chrono;
  const sys_time<Ticks> local = Instant + Offset;
  const sys_days day = floor<days>(local);
  const year_month_day date(day);
  const hh_mm_ss<Ticks> time(local - day);
  const long long minutes = Offset.count() < 0 ? -Offset.count() : Offset.count();
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02lld:%02lld:%02lld.%07lld%c%02lld:%02lld",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<long long>(time.hours().count()),
                static_cast<long long>(time.minutes().count()),
                static_cast<long long>(time.seconds().count()),
                static_cast<long long>(time.subseconds().count()), Offset.count() < 0 ? '-' : '+',
                minutes / 60, minutes % 60);
  return text;
}

std::optional<FinishedTime> FinishedTime::TryParse(std::string_view t) {
  using namespace std::chrono;
  // 2026-01-02T03:04:05.1234567+01:00
  if (t.size() != 33 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' ||
      t[16] != ':' || t[19] != '.' || (t[27] != '+' && t[27] != '-') || t[30] != ':') {
    return std::nullopt;
  }
  const int y = Digits(t, 0, 4), mo = Digits(t, 5, 2), d = Digits(t, 8, 2);
  const int h = Digits(t, 11, 2), mi = Digits(t, 14, 2), s = Digits(t, 17, 2);
  const int fraction = Digits(t, 20, 7), oh = Digits(t, 28, 2), om = Digits(t, 31, 2);
  if (y < 1 || mo < 0 || d < 0 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59 ||
      fraction < 0 || oh < 0 || om < 0 || om > 59) {
    return std::nullopt;
  }
  const year_month_day date{year(y), month(static_cast<unsigned>(mo)),
                            day(static_cast<unsigned>(d))};
  if (!date.ok()) return std::nullopt;
  minutes offset = hours(oh) + minutes(om);
  if (offset > kMaxOffset) return std::nullopt;
  if (t[27] == '-') offset = -offset;
  const sys_time<Ticks> local =
      sys_days(date) + hours(h) + minutes(mi) + seconds(s) + Ticks(fraction);
  return FinishedTime{local - offset, offset};
}

std::optional<std::string_view> UpdateRecord::OutcomeName(pb::UpdateOutcome outcome) {
  switch (outcome) {
    case pb::UPDATE_OUTCOME_INSTALLED:
      return "Installed";
    case pb::UPDATE_OUTCOME_ROLLED_BACK:
      return "RolledBack";
    case pb::UPDATE_OUTCOME_FAILED:
      return "Failed";
    case pb::UPDATE_OUTCOME_SUPERSEDED:
      return "Superseded";
    default:
      return std::nullopt;
  }
}

std::array<std::string, 3> UpdateRecord::Format() const {
  std::optional<std::string_view> name = OutcomeName(Outcome);
  if (!name) {
    throw ArgumentException("Not an outcome an update ends with.", "Outcome");
  }
  return {std::string(*name), Version.ToString(), FinishedAt.Format()};
}

std::optional<UpdateRecord> UpdateRecord::TryParse(std::string_view outcome,
                                                   std::string_view version,
                                                   std::string_view finished) {
  UpdateRecord record;
  bool known = false;
  for (pb::UpdateOutcome o : {pb::UPDATE_OUTCOME_INSTALLED, pb::UPDATE_OUTCOME_ROLLED_BACK,
                              pb::UPDATE_OUTCOME_FAILED, pb::UPDATE_OUTCOME_SUPERSEDED}) {
    if (OutcomeName(o) == outcome) {
      record.Outcome = o;
      known = true;
    }
  }
  if (!known) return std::nullopt;
  std::optional<host::AgentVersion> v = host::AgentVersion::TryParse(version);
  std::optional<FinishedTime> at = FinishedTime::TryParse(finished);
  if (!v || !at) return std::nullopt;
  record.Version = *v;
  record.FinishedAt = *at;
  return record;
}

UpdateRecordFile::UpdateRecordFile(std::shared_ptr<const UpdateFolder> folder)
    : folder_(std::move(folder)) {
  if (!folder_) throw ArgumentException("folder");
}

void UpdateRecordFile::Write(const UpdateRecord& record) const {
  const std::array<std::string, 3> lines = record.Format();
  SmallFile::WriteWhole(folder_->PathOf(UpdateFolder::kLastUpdate),
                        lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n");
}

std::optional<UpdateRecord> UpdateRecordFile::TryRead() const {
  auto lines = SmallFile::ReadLines(folder_->PathOf(UpdateFolder::kLastUpdate));
  if (!lines || lines->size() != 3) return std::nullopt;
  return UpdateRecord::TryParse((*lines)[0], (*lines)[1], (*lines)[2]);
}

std::optional<std::string> UpdateRecordFile::ReadRecorded() const {
  {
    std::lock_guard lock(mutex_);
    if (saved_) return saved_;
  }
  auto lines = SmallFile::ReadLines(folder_->PathOf(UpdateFolder::kLastUpdateRecorded));
  if (!lines || lines->size() != 1) return std::nullopt;
  return (*lines)[0];
}

bool UpdateRecordFile::SaveRecorded(const std::string& mark) {
  if (mark.empty()) throw ArgumentException("mark");
  {
    std::lock_guard lock(mutex_);
    saved_ = mark;
  }
  try {
    SmallFile::WriteWhole(folder_->PathOf(UpdateFolder::kLastUpdateRecorded), mark + "\n");
    return true;
  } catch (const host::interop::IoException&) {
    return false;
  } catch (const host::interop::AccessDeniedException&) {
    return false;
  }
}

UpdateSettingsFile::UpdateSettingsFile(std::shared_ptr<const UpdateFolder> folder)
    : folder_(std::move(folder)) {
  if (!folder_) throw ArgumentException("folder");
}

std::string UpdateSettingsFile::DeviceId() const {
  const std::string path = folder_->PathOf(UpdateFolder::kDeviceId);
  auto lines = SmallFile::ReadLines(path);
  if (lines && lines->size() == 1 && FirmwareQuery::IsDeviceId((*lines)[0])) return (*lines)[0];
  unsigned char bytes[16];
  host::interop::LibSystem::RandomBytes(bytes, sizeof bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  folder_->EnsureFolder();
  SmallFile::WriteWhole(path, id + "\n");
  return id;
}

}  // namespace trd::daemon::update
