#include "platform/power/idle_sleep_registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <optional>

namespace trd::platform::power {

namespace {

std::string NowText() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::tm utc{};
  ::gmtime_r(&now.tv_sec, &utc);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%07ld+00:00", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                now.tv_nsec / 100);
  return text;
}

bool Printable(const std::string& text) {
  return !text.empty() && std::none_of(text.begin(), text.end(),
                                       [](unsigned char c) { return c < 0x20 || c == 0x7F; });
}

bool MakeFolder(const std::string& path, mode_t mode) {
  return ::mkdir(path.c_str(), mode) == 0 || errno == EEXIST;
}

std::optional<HeldAssertion> Parse(AssertionId id, const std::string& text) {
  HeldAssertion held;
  held.id = id;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) return std::nullopt;
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) return std::nullopt;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "type") {
      held.type = value;
    } else if (key == "level") {
      held.level = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
    } else if (key == "name") {
      held.name = value;
    } else if (key == "since") {
      held.since = value;
    } else if (key == "pid") {
      held.pid = static_cast<pid_t>(std::strtol(value.c_str(), nullptr, 10));
    }
  }
  if (held.type.empty() || held.pid <= 0) return std::nullopt;
  return held;
}

}  // namespace

IdleSleepRegistry::IdleSleepRegistry(std::string folder, uid_t owner)
    : folder_(std::move(folder)), owner_(owner) {}

bool IdleSleepRegistry::FolderUsable() const {
  const size_t slash = folder_.rfind('/');
  if (slash != std::string::npos && slash > 0) MakeFolder(folder_.substr(0, slash), 0755);
  MakeFolder(folder_, 0700);
  struct stat st {};
  return ::lstat(folder_.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == owner_ &&
         (st.st_mode & 077) == 0;
}

std::variant<AssertionId, int32_t> IdleSleepRegistry::Add(const std::string& type, uint32_t level,
                                                          const std::string& name) {
  if (!Printable(name)) return kReturnBadArgument;
  std::lock_guard lock(mutex_);
  if (!FolderUsable()) return kReturnNotPermitted;
  const std::string content = "type=" + type + "\nlevel=" + std::to_string(level) +
                              "\nname=" + name + "\nsince=" + NowText() +
                              "\npid=" + std::to_string(::getpid()) + "\n";
  const std::string part = folder_ + "/." + std::to_string(::getpid()) + ".part";
  // Written aside, then moved to the first free id, so a reader never sees half a file.
  for (int attempt = 0; attempt < 100000; ++attempt) {
    const AssertionId id = next_id_++;
    if (next_id_ == 0) next_id_ = 1;
    const int fd =
        ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return kReturnNotPermitted;
    const bool written =
        ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    ::close(fd);
    if (!written) {
      ::unlink(part.c_str());
      return kReturnNotPermitted;
    }
    const std::string path = folder_ + "/" + std::to_string(id);
    if (::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
      return id;
    }
    if (errno != EEXIST) {
      ::unlink(part.c_str());
      return kReturnNotPermitted;
    }
  }
  ::unlink(part.c_str());
  return kReturnNotPermitted;
}

std::variant<AssertionId, int32_t> IdleSleepRegistry::CreateWithName(const std::string& type,
                                                                     uint32_t level,
                                                                     const std::string& name) {
  if ((type != kPreventUserIdleSystemSleep && type != kPreventUserIdleDisplaySleep) ||
      level != kAssertionLevelOn) {
    return kReturnBadArgument;
  }
  return Add(type, level, name);
}

std::variant<AssertionId, int32_t> IdleSleepRegistry::DeclareUserActivity(const std::string& name) {
  return Add(kUserIsActive, kAssertionLevelOn, name);
}

int32_t IdleSleepRegistry::Release(AssertionId id) {
  std::lock_guard lock(mutex_);
  const std::string path = folder_ + "/" + std::to_string(id);
  if (::unlink(path.c_str()) == 0) return kReturnSuccess;
  return errno == ENOENT ? kReturnNotFound : kReturnNotPermitted;
}

std::vector<HeldAssertion> IdleSleepRegistry::Held() const {
  std::vector<HeldAssertion> held;
  DIR* dir = ::opendir(folder_.c_str());
  if (dir == nullptr) return held;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const unsigned long id = std::strtoul(entry->d_name, &end, 10);
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9' || *end != '\0' || id > UINT32_MAX) {
      continue;
    }
    const std::string path = folder_ + "/" + entry->d_name;
    FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr) continue;
    std::string text;
    char buffer[1024];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    std::fclose(file);
    std::optional<HeldAssertion> parsed = Parse(static_cast<AssertionId>(id), text);
    // An assertion ends with its process.
    if (!parsed || (::kill(parsed->pid, 0) != 0 && errno == ESRCH)) continue;
    held.push_back(std::move(*parsed));
  }
  ::closedir(dir);
  std::sort(held.begin(), held.end(),
            [](const HeldAssertion& a, const HeldAssertion& b) { return a.id < b.id; });
  return held;
}

}  // namespace trd::platform::power
