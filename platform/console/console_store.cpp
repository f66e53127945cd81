#include "platform/console/console_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include "base/decimal.h"
#include "base/posix_files.h"

namespace trd::platform::console {
namespace {

constexpr size_t kMaxFileBytes = 64 * 1024;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

template <class T>
bool ParseNumber(std::string_view s, T& out) {
  std::optional<T> value = base::ParseDecimal<T>(Trim(s));
  if (value) out = *value;
  return value.has_value();
}

ConsoleReading Failed(std::string why) {
  ConsoleReading r;
  r.status = ConsoleReadStatus::kFailed;
  r.failure = std::move(why);
  return r;
}

}  // namespace

FileConsoleStore::FileConsoleStore(std::string path, uint32_t expected_owner)
    : path_(std::move(path)), expected_owner_(expected_owner) {}

ConsoleReading FileConsoleStore::ReadConsoleUser() const {
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) {
      ConsoleReading r;
      r.status = ConsoleReadStatus::kNoRecord;
      return r;
    }
    return Failed("open failed: errno " + std::to_string(errno) + ".");
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return Failed("fstat failed: errno " + std::to_string(e) + ".");
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != expected_owner_ || (st.st_mode & 022) != 0) {
    ::close(fd);
    return Failed(path_ + " isn't a file that only user " + std::to_string(expected_owner_) +
                  " may write.");
  }
  std::string text;
  const int read_error = base::ReadUpTo(fd, kMaxFileBytes, text);
  ::close(fd);
  if (read_error != 0) return Failed("read failed: errno " + std::to_string(read_error) + ".");
  if (text.size() > kMaxFileBytes) {
    return Failed(path_ + " is larger than " + std::to_string(kMaxFileBytes) + " bytes.");
  }
  return Parse(text);
}

ConsoleReading FileConsoleStore::Parse(std::string_view text) {
  ConsoleReading r;
  r.status = ConsoleReadStatus::kRecord;
  bool any = false;
  size_t line_number = 0;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++line_number;
    line = Trim(line);
    if (line.empty() || line.front() == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return Failed("Line " + std::to_string(line_number) + " of the console record has no '='.");
    }
    std::string_view key = Trim(line.substr(0, eq));
    std::string_view value = Trim(line.substr(eq + 1));
    auto bad = [&] {
      return Failed("Line " + std::to_string(line_number) + " of the console record has a bad " +
                    std::string(key) + ".");
    };
    if (key == "Name") {
      r.record.name = std::string(value);
    } else if (key == "UID") {
      uint32_t uid;
      if (!ParseNumber(value, uid)) return bad();
      r.record.user_id = uid;
    } else if (key == "Session") {
      int32_t sid;
      if (!ParseNumber(value, sid)) return bad();
      r.record.audit_session_id = sid;
    } else if (key == "SessionInfo") {
      ConsoleSessionEntry e;
      size_t a = value.find(' ');
      size_t b = a == std::string_view::npos ? a : value.find(' ', a + 1);
      int on = 0;
      if (b == std::string_view::npos || !ParseNumber(value.substr(0, a), e.user_id) ||
          !ParseNumber(value.substr(a + 1, b - a - 1), e.audit_session_id) ||
          !ParseNumber(value.substr(b + 1), on) || (on != 0 && on != 1)) {
        return bad();
      }
      e.on_console = on == 1;
      r.record.sessions.push_back(e);
    } else {
      continue;  // keys of later versions are skipped
    }
    any = true;
  }
  if (!any) r.status = ConsoleReadStatus::kNoRecord;
  return r;
}

FakeConsoleStore::FakeConsoleStore() { reading_.status = ConsoleReadStatus::kNoRecord; }

ConsoleReading FakeConsoleStore::ReadConsoleUser() const {
  std::lock_guard lock(mutex_);
  ++reads_;
  return reading_;
}

void FakeConsoleStore::SetSignedIn(std::string name, uint32_t user_id, int32_t audit_session_id) {
  std::lock_guard lock(mutex_);
  reading_ = {};
  reading_.status = ConsoleReadStatus::kRecord;
  reading_.record.name = std::move(name);
  reading_.record.user_id = user_id;
  reading_.record.audit_session_id = audit_session_id;
  reading_.record.sessions.push_back({user_id, audit_session_id, true});
}

void FakeConsoleStore::SetLoginWindow() {
  std::lock_guard lock(mutex_);
  reading_ = {};
  reading_.status = ConsoleReadStatus::kNoRecord;
}

void FakeConsoleStore::SetFailing(std::string failure) {
  std::lock_guard lock(mutex_);
  reading_ = {};
  reading_.status = ConsoleReadStatus::kFailed;
  reading_.failure = std::move(failure);
}

int FakeConsoleStore::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

}  // namespace trd::platform::console
