#include "platform/console/session_dictionary.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace trd::platform::console {

ScreenLockStore::ScreenLockStore(std::string path) : path_(std::move(path)) {}

std::optional<bool> ScreenLockStore::ReadLocked() const {
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    return std::nullopt;
  }
  struct stat st {};
  std::optional<bool> result;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
      !(st.st_mode & (S_IWGRP | S_IWOTH))) {
    char buffer[64];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n >= 0) {
      std::string text(buffer, static_cast<size_t>(n));
      const std::string first = text.substr(0, text.find('\n'));
      if (first == "locked") result = true;
      if (first == "unlocked") result = false;
    }
  }
  ::close(fd);
  return result;
}

bool ScreenLockStore::WriteLocked(bool locked) const {
  const std::string part = path_ + ".part";
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  const std::string text = locked ? "locked\n" : "unlocked\n";
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                  ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(part.c_str(), path_.c_str()) != 0) {
    ::unlink(part.c_str());
    return false;
  }
  return true;
}

ConsoleSessionDictionary::ConsoleSessionDictionary(std::shared_ptr<const ConsoleStore> store,
                                                   std::shared_ptr<const ScreenLockStore> lock)
    : store_(std::move(store)), lock_(std::move(lock)) {}

std::optional<SessionDictionary> ConsoleSessionDictionary::CurrentDictionary() const {
  return FromReading(store_->ReadConsoleUser(), *lock_);
}

std::optional<SessionDictionary> ConsoleSessionDictionary::FromReading(
    const ConsoleReading& reading, const ScreenLockStore& lock) {
  if (reading.status == ConsoleReadStatus::kFailed) return std::nullopt;
  SessionDictionary d;
  const std::optional<bool> locked = lock.ReadLocked();
  // An unreadable lock state is a value of no known type: the readers count
  // that as locked.
  if (locked) {
    d.emplace(std::string(kScreenIsLockedKey), *locked);
  } else {
    d.emplace(std::string(kScreenIsLockedKey), std::string("unreadable"));
  }
  // The login window has the console with no record at all, or under the system's own name for
  // it (with no user, or root's id): its dictionary is the same either way.
  const bool login_window_named = reading.status == ConsoleReadStatus::kRecord &&
                                  reading.record.name == "loginwindow" &&
                                  (!reading.record.user_id || *reading.record.user_id == 0);
  if (reading.status == ConsoleReadStatus::kNoRecord || login_window_named) {
    d.emplace(std::string(kUserNameKey), std::string(kLoginWindowUser));
    d.emplace(std::string(kOnConsoleKey), true);
    return d;
  }
  const ConsoleUserRecord& r = reading.record;
  d.emplace(std::string(kUserNameKey), r.name);
  bool on_console = true;
  for (const auto& s : r.sessions) {
    if (r.audit_session_id && s.audit_session_id == *r.audit_session_id && r.user_id &&
        s.user_id == *r.user_id) {
      on_console = s.on_console;
    }
  }
  d.emplace(std::string(kOnConsoleKey), on_console);
  if (r.audit_session_id)
    d.emplace(std::string(kAuditIdKey), static_cast<int32_t>(*r.audit_session_id));
  return d;
}

SignInSessionDictionary::SignInSessionDictionary(std::shared_ptr<const ConsoleStore> store,
                                                 std::shared_ptr<const ScreenLockStore> lock,
                                                 uint32_t user_id,
                                                 std::optional<int32_t> audit_session_id)
    : store_(std::move(store)),
      lock_(std::move(lock)),
      user_id_(user_id),
      audit_session_id_(audit_session_id) {}

std::optional<SessionDictionary> SignInSessionDictionary::CurrentDictionary() const {
  const ConsoleReading reading = store_->ReadConsoleUser();
  if (reading.status == ConsoleReadStatus::kFailed) return std::nullopt;
  const ConsoleUserRecord& r = reading.record;
  const bool ours =
      reading.status == ConsoleReadStatus::kRecord && r.user_id == user_id_ &&
      (!audit_session_id_ || !r.audit_session_id || *r.audit_session_id == *audit_session_id_);
  if (ours) return ConsoleSessionDictionary::FromReading(reading, *lock_);
  SessionDictionary d;
  d.emplace(std::string(kOnConsoleKey), false);
  return d;
}

std::unique_ptr<ScreenLockNotices> ScreenLockNotices::Start(
    std::shared_ptr<const ScreenLockStore> lock, std::function<void(bool)> on_change) {
  std::unique_ptr<ScreenLockNotices> notices(new ScreenLockNotices());
  notices->lock_ = std::move(lock);
  notices->on_change_ = std::move(on_change);
  // The state the first notice is measured against is read once the watch is on, and before
  // any notice compares with it.
  std::lock_guard hold(notices->mutex_);
  notices->watcher_ =
      files::FileWatcher::Start(notices->lock_->path(), [n = notices.get()] { n->Changed(); }, {});
  if (!notices->watcher_) return nullptr;
  notices->last_ = notices->lock_->ReadLocked().value_or(true);
  return notices;
}

ScreenLockNotices::~ScreenLockNotices() { watcher_.reset(); }

void ScreenLockNotices::Changed() {
  bool locked;
  {
    std::lock_guard hold(mutex_);
    locked = lock_->ReadLocked().value_or(true);
    if (last_ == locked) return;
    last_ = locked;
  }
  // Only the watcher's thread calls here, so the notices keep their order.
  on_change_(locked);
}

}  // namespace trd::platform::console
