#include "platform/launchd/audit_sessions.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/decimal.h"
#include "base/posix_files.h"
#include "platform/process/process_readings.h"

namespace trd::platform::launchd {

namespace {

// A record file of `owner`'s that nobody else can write.
std::optional<std::string> ReadRecordFile(const std::string& path, uid_t owner) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != owner ||
      (st.st_mode & 022) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  std::string text;
  base::ReadUpTo(fd, 65536, text);  // a failed read keeps what came before it
  ::close(fd);
  return text;
}

// "key=value" lines.
std::optional<std::string> Field(std::string_view text, std::string_view key) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=') {
      return std::string(line.substr(key.size() + 1));
    }
    pos = end + 1;
  }
  return std::nullopt;
}

bool Clean(std::string_view value) {
  return value.find('\n') == std::string_view::npos && value.find('\0') == std::string_view::npos;
}

}  // namespace

AuditSessionRegistry::AuditSessionRegistry(std::string folder, uid_t owner)
    : folder_(std::move(folder)), owner_(owner) {}

bool AuditSessionRegistry::FolderTrusted() const {
  struct stat st {};
  if (::lstat(folder_.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == owner_ && (st.st_mode & 077) == 0;
}

bool AuditSessionRegistry::Write(const std::string& name, const std::string& text) const {
  if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) {
    // The folder's parent may be missing too.
    size_t slash = folder_.rfind('/');
    if (slash == std::string::npos || slash == 0) return false;
    ::mkdir(folder_.substr(0, slash).c_str(), 0755);
    if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  if (!FolderTrusted()) return false;
  std::string part = folder_ + "/" + name + ".part";
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::rename(part.c_str(), (folder_ + "/" + name).c_str()) == 0;
  if (!ok) ::unlink(part.c_str());
  return ok;
}

std::optional<std::string> AuditSessionRegistry::Read(const std::string& name) const {
  if (!FolderTrusted()) return std::nullopt;
  return ReadRecordFile(folder_ + "/" + name, owner_);
}

bool AuditSessionRegistry::RegisterSession(int32_t asid, const SessionRecord& record) const {
  if (!Clean(record.display)) return false;
  return Write("session-" + std::to_string(asid),
               "uid=" + std::to_string(record.user_id) + "\ndisplay=" + record.display + "\n");
}

bool AuditSessionRegistry::RegisterProcess(pid_t pid, uint64_t start_time, int32_t asid) const {
  return Write("process-" + std::to_string(pid),
               std::to_string(start_time) + " " + std::to_string(asid) + "\n");
}

bool AuditSessionRegistry::RegisterJob(const JobRecord& job) const {
  for (const std::string* s : {&job.label, &job.domain, &job.path, &job.program}) {
    if (!Clean(*s)) return false;
  }
  return Write("job-" + std::to_string(job.pid),
               "start=" + std::to_string(job.start_time) + "\nlabel=" + job.label +
                   "\ndomain=" + job.domain + "\nasid=" + std::to_string(job.audit_session_id) +
                   "\npath=" + job.path + "\nprogram=" + job.program + "\n");
}

void AuditSessionRegistry::ForgetSession(int32_t asid) const {
  ::unlink((folder_ + "/session-" + std::to_string(asid)).c_str());
}
void AuditSessionRegistry::ForgetProcess(pid_t pid) const {
  ::unlink((folder_ + "/process-" + std::to_string(pid)).c_str());
}
void AuditSessionRegistry::ForgetJob(pid_t pid) const {
  ::unlink((folder_ + "/job-" + std::to_string(pid)).c_str());
}

std::optional<SessionRecord> AuditSessionRegistry::Session(int32_t asid) const {
  auto text = Read("session-" + std::to_string(asid));
  if (!text) return std::nullopt;
  auto uid = Field(*text, "uid");
  auto display = Field(*text, "display");
  if (!uid || !display) return std::nullopt;
  auto value = base::ParseDecimal<uint32_t>(*uid);
  if (!value) return std::nullopt;
  return SessionRecord{*value, *display};
}

std::optional<ProcessRecord> AuditSessionRegistry::ReadProcess(pid_t pid) const {
  auto text = Read("process-" + std::to_string(pid));
  if (!text) return std::nullopt;
  std::string_view t = *text;
  if (!t.empty() && t.back() == '\n') t.remove_suffix(1);
  size_t space = t.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto start = base::ParseDecimal<uint64_t>(t.substr(0, space));
  auto asid = base::ParseDecimal<int32_t>(t.substr(space + 1));
  if (!start || !asid) return std::nullopt;
  return ProcessRecord{pid, *start, *asid};
}

std::optional<int32_t> AuditSessionRegistry::SessionOf(pid_t pid, uint64_t start_time) const {
  std::optional<ProcessRecord> record = ReadProcess(pid);
  if (!record || record->start_time != start_time) return std::nullopt;
  return record->audit_session_id;
}

template <class Number>
std::vector<Number> AuditSessionRegistry::Numbered(std::string_view prefix) const {
  std::vector<Number> numbers;
  if (!FolderTrusted()) return numbers;
  DIR* dir = ::opendir(folder_.c_str());
  if (dir == nullptr) return numbers;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name.substr(0, prefix.size()) != prefix) continue;
    // A ".part" being written is no record.
    if (std::optional<Number> n = base::ParseDecimal<Number>(name.substr(prefix.size()))) {
      numbers.push_back(*n);
    }
  }
  ::closedir(dir);
  return numbers;
}

std::vector<ProcessRecord> AuditSessionRegistry::Processes() const {
  std::vector<ProcessRecord> records;
  for (pid_t pid : Numbered<pid_t>("process-")) {
    if (pid <= 0) continue;
    if (std::optional<ProcessRecord> record = ReadProcess(pid)) records.push_back(*record);
  }
  return records;
}

std::optional<JobRecord> AuditSessionRegistry::JobOf(pid_t pid, uint64_t start_time) const {
  auto text = Read("job-" + std::to_string(pid));
  if (!text) return std::nullopt;
  JobRecord job;
  job.pid = pid;
  auto start = Field(*text, "start");
  auto asid = Field(*text, "asid");
  auto label = Field(*text, "label");
  auto domain = Field(*text, "domain");
  if (!start || !asid || !label || !domain) return std::nullopt;
  auto s = base::ParseDecimal<uint64_t>(*start);
  auto a = base::ParseDecimal<int32_t>(*asid);
  if (!s || !a || *s != start_time) return std::nullopt;
  job.start_time = *s;
  job.audit_session_id = *a;
  job.label = *label;
  job.domain = *domain;
  job.path = Field(*text, "path").value_or("");
  job.program = Field(*text, "program").value_or("");
  return job;
}

std::vector<std::pair<int32_t, SessionRecord>> AuditSessionRegistry::Sessions() const {
  std::vector<std::pair<int32_t, SessionRecord>> sessions;
  for (int32_t asid : Numbered<int32_t>("session-")) {
    if (std::optional<SessionRecord> record = Session(asid)) sessions.emplace_back(asid, *record);
  }
  return sessions;
}

std::optional<int32_t> AuditSessions::Of(pid_t pid, uint64_t start_time,
                                         const AuditSessionRegistry& registry) {
  if (auto kernel = process::ProcessReadings::KernelAuditSession(pid)) return kernel;
  return registry.SessionOf(pid, start_time);
}

}  // namespace trd::platform::launchd
