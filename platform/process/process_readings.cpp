#include "platform/process/process_readings.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "base/decimal.h"
#include "base/posix_files.h"

namespace trd::platform::process {
namespace {

// Larger than any file of a process's entry that is read here.
constexpr size_t kFileLimit = 65536;

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && Blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && Blank(s.back())) s.remove_suffix(1);
  return s;
}

// The whole of `s`, less surrounding blanks, as a decimal number.
template <class T>
std::optional<T> Number(std::string_view s) {
  return base::ParseDecimal<T>(Trimmed(s));
}

// The rest of the first line of `text` that starts with `key`.
std::optional<std::string_view> Line(std::string_view text, std::string_view key) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (line.substr(0, key.size()) == key) return line.substr(key.size());
    at = end + 1;
  }
  return std::nullopt;
}

// The next blank-separated word of `rest`, taken off its front.
std::string_view NextWord(std::string_view& rest) {
  while (!rest.empty() && Blank(rest.front())) rest.remove_prefix(1);
  size_t stop = 0;
  while (stop < rest.size() && !Blank(rest[stop])) ++stop;
  std::string_view word = rest.substr(0, stop);
  rest.remove_prefix(stop);
  return word;
}

// The target of the link `name` relative to `dir` (AT_FDCWD for a path). Returns 0 or the errno.
int ReadLinkAt(int dir, const char* name, std::string& target) {
  std::vector<char> buffer(4096);
  for (;;) {
    ssize_t n = ::readlinkat(dir, name, buffer.data(), buffer.size());
    if (n < 0) return errno;
    if (n == 0) return ENOENT;
    if (static_cast<size_t>(n) < buffer.size()) {
      target.assign(buffer.data(), static_cast<size_t>(n));
      return 0;
    }
    buffer.resize(buffer.size() * 2);  // it may have been cut short
  }
}

std::optional<std::string> ReadLink(const std::string& path) {
  std::string target;
  if (ReadLinkAt(AT_FDCWD, path.c_str(), target) != 0) return std::nullopt;
  return target;
}

// A hexadecimal number that is the whole of `s`.
std::optional<uint64_t> Hex(std::string_view s) {
  if (s.empty() || s.size() > 16) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    v = v * 16 + static_cast<uint64_t>(d);
  }
  return v;
}

// One line of "maps": "start-end perms offset major:minor inode [path]".
std::optional<ProcessMapping> MappingLine(std::string_view line) {
  ProcessMapping m;
  std::string_view rest = line;
  std::string_view range = NextWord(rest), perms = NextWord(rest), offset = NextWord(rest),
                   device = NextWord(rest), inode = NextWord(rest);
  size_t dash = range.find('-'), colon = device.find(':');
  if (dash == std::string_view::npos || colon == std::string_view::npos || perms.size() != 4 ||
      !Hex(offset)) {
    return std::nullopt;
  }
  auto start = Hex(range.substr(0, dash)), end = Hex(range.substr(dash + 1));
  auto major = Hex(device.substr(0, colon)), minor = Hex(device.substr(colon + 1));
  auto number = base::ParseDecimal<uint64_t>(inode);
  if (!start || !end || !major || !minor || !number || *major > UINT32_MAX || *minor > UINT32_MAX) {
    return std::nullopt;
  }
  m.start = *start;
  m.end = *end;
  m.executable = perms[2] == 'x';
  m.device_major = static_cast<uint32_t>(*major);
  m.device_minor = static_cast<uint32_t>(*minor);
  m.inode = *number;
  // The path is the rest of the line after the blanks that pad it.
  while (!rest.empty() && Blank(rest.front())) rest.remove_prefix(1);
  m.path = std::string(rest);
  return m;
}

std::optional<std::string> ReadOf(pid_t pid, const char* name) {
  ProcessEntry entry = ProcessEntry::Open(pid);
  std::string text;
  if (!entry.Valid() || entry.Read(name, text) != 0) return std::nullopt;
  return text;
}

}  // namespace

std::optional<IdPair> ProcessText::Ids(std::string_view status, std::string_view key) {
  std::optional<std::string_view> line = Line(status, key);
  if (!line) return std::nullopt;
  std::string_view rest = *line;
  std::optional<uint32_t> real = Number<uint32_t>(NextWord(rest));
  std::optional<uint32_t> effective = Number<uint32_t>(NextWord(rest));
  if (!real || !effective) return std::nullopt;
  return IdPair{*real, *effective};
}

std::optional<uint64_t> ProcessText::StartTime(std::string_view stat) {
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  // The fields after the name start at 3 (the state).
  for (int field = 3; field < 22; ++field) {
    if (NextWord(rest).empty()) return std::nullopt;
  }
  return Number<uint64_t>(NextWord(rest));
}

std::optional<uint32_t> ProcessText::AuditId(std::string_view text) {
  return Number<uint32_t>(text);
}

std::optional<MemoryFootprint> ProcessText::Footprint(std::string_view status) {
  auto bytes = [&](std::string_view key) -> std::optional<uint64_t> {
    std::optional<std::string_view> line = Line(status, key);
    if (!line) return std::nullopt;
    std::string_view rest = *line;
    std::optional<uint64_t> kib = Number<uint64_t>(NextWord(rest));  // "<n> kB"
    if (!kib) return std::nullopt;
    return *kib * 1024;
  };
  std::optional<uint64_t> resident = bytes("VmRSS:"), peak = bytes("VmHWM:");
  if (!resident || !peak) return std::nullopt;
  return MemoryFootprint{*resident, *peak};
}

std::optional<int32_t> ProcessText::TracerPid(std::string_view status) {
  std::optional<std::string_view> line = Line(status, "TracerPid:");
  if (!line) return std::nullopt;
  return Number<int32_t>(*line);
}

std::optional<DescriptorInfo> ProcessText::Descriptor(std::string_view fdinfo) {
  std::optional<std::string_view> flags = Line(fdinfo, "flags:");
  std::optional<std::string_view> mount = Line(fdinfo, "mnt_id:");
  std::optional<std::string_view> inode = Line(fdinfo, "ino:");
  if (!flags || !mount || !inode) return std::nullopt;
  std::string_view octal = Trimmed(*flags);
  if (octal.empty() || octal.size() > 11) return std::nullopt;
  uint64_t flag_bits = 0;
  for (char c : octal) {
    if (c < '0' || c > '7') return std::nullopt;
    flag_bits = flag_bits * 8 + static_cast<uint64_t>(c - '0');
  }
  std::optional<int32_t> mount_id = Number<int32_t>(*mount);
  std::optional<uint64_t> ino = Number<uint64_t>(*inode);
  if (flag_bits > UINT32_MAX || !mount_id || *mount_id < 0 || !ino) return std::nullopt;
  return DescriptorInfo{static_cast<uint32_t>(flag_bits), FileIdentity{*mount_id, *ino}};
}

std::optional<std::vector<ProcessMapping>> ProcessText::Mappings(std::string_view maps) {
  std::vector<ProcessMapping> out;
  size_t at = 0;
  while (at < maps.size()) {
    size_t end = maps.find('\n', at);
    if (end == std::string_view::npos) end = maps.size();
    std::string_view line = maps.substr(at, end - at);
    at = end + 1;
    if (line.empty()) continue;
    std::optional<ProcessMapping> m = MappingLine(line);
    if (!m) return std::nullopt;
    out.push_back(std::move(*m));
  }
  return out;
}

std::string ProcessMapping::RangeName() const {
  char text[40];
  std::snprintf(text, sizeof text, "%llx-%llx", static_cast<unsigned long long>(start),
                static_cast<unsigned long long>(end));
  return text;
}

ProcessEntry ProcessEntry::Open(pid_t pid, int* error) {
  int failure = ESRCH;
  if (pid > 0) {
    std::string path = "/proc/" + std::to_string(pid);
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) return ProcessEntry(fd);
    failure = errno == ENOENT ? ESRCH : errno;
  }
  if (error) *error = failure;
  return ProcessEntry();
}

int ProcessEntry::Read(const char* name, std::string& text) const {
  return Read(name, text, kFileLimit);
}

int ProcessEntry::Read(const char* name, std::string& text, size_t limit) const {
  if (!fd_.Valid()) return EBADF;
  base::UniqueDescriptor file(::openat(fd_.Get(), name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file.Valid()) return errno;
  text.clear();
  if (int error = base::ReadUpTo(file.Get(), limit, text); error != 0) return error;
  return text.size() > limit ? EFBIG : 0;
}

int ProcessEntry::OpenFile(const char* name, base::UniqueDescriptor& file) const {
  if (!fd_.Valid()) return EBADF;
  // The entry's links are the kernel's own: following one opens the file the process has, not
  // whatever now stands at its path.
  file.Reset(::openat(fd_.Get(), name, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  return file.Valid() ? 0 : errno;
}

int ProcessEntry::ReadLink(const char* name, std::string& target) const {
  if (!fd_.Valid()) return EBADF;
  return ReadLinkAt(fd_.Get(), name, target);
}

int ProcessEntry::HoldsCloseOnExec(const FileIdentity& file, bool& held) const {
  held = false;
  if (!fd_.Valid()) return EBADF;
  int listing = ::openat(fd_.Get(), "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return errno;
  DIR* dir = ::fdopendir(listing);
  if (!dir) {
    int error = errno;
    ::close(listing);
    return error;
  }
  int error = 0;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir);
    if (!e) {
      error = errno;
      break;
    }
    if (!base::ParseDecimal<int32_t>(e->d_name)) continue;  // "." and ".."
    // Flags and file come from one read of the descriptor's info, so they are of one file even
    // when the number is closed and opened again meanwhile.
    std::string text;
    const std::string name = std::string("fdinfo/") + e->d_name;
    if (int read = Read(name.c_str(), text); read != 0) {
      if (read == ENOENT) continue;
      error = read;
      break;
    }
    std::optional<DescriptorInfo> info = ProcessText::Descriptor(text);
    if (!info) {
      error = EIO;
      break;
    }
    if (info->file == file && (info->flags & O_CLOEXEC) != 0) {
      held = true;
      break;
    }
  }
  ::closedir(dir);
  return held ? 0 : error;
}

int ProcessEntry::MemoryOwner(uint32_t& owner) const {
  if (!fd_.Valid()) return EBADF;
  // Looked up afresh, so the kernel gives the owner as the process is now, not as it was when
  // the entry was opened.
  struct stat st {};
  if (::fstatat(fd_.Get(), "mem", &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  owner = st.st_uid;
  return 0;
}

std::optional<uint64_t> ProcessReadings::StartTime(pid_t pid) {
  std::optional<std::string> stat = ReadOf(pid, "stat");
  if (!stat) return std::nullopt;
  return ProcessText::StartTime(*stat);
}

std::optional<int32_t> ProcessReadings::KernelAuditSession(pid_t pid) {
  std::optional<std::string> text = ReadOf(pid, "sessionid");
  if (!text) return std::nullopt;
  std::optional<uint32_t> id = ProcessText::AuditId(*text);
  if (!id || *id == kAuditIdUnset) return std::nullopt;
  return static_cast<int32_t>(*id);
}

std::optional<uint32_t> ProcessReadings::EffectiveUserId(pid_t pid, int* error) {
  ProcessEntry entry = ProcessEntry::Open(pid);
  if (!entry.Valid()) {
    if (error) *error = ESRCH;
    return std::nullopt;
  }
  std::string status;
  std::optional<IdPair> ids;
  if (entry.Read("status", status) == 0) ids = ProcessText::Ids(status, "Uid:");
  if (!ids) {
    if (error) *error = EIO;
    return std::nullopt;
  }
  return ids->effective;
}

std::optional<MemoryFootprint> ProcessReadings::Footprint(pid_t pid) {
  std::optional<std::string> status = ReadOf(pid, "status");
  if (!status) return std::nullopt;
  return ProcessText::Footprint(*status);
}

std::optional<std::string> ProcessReadings::Executable(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  return ReadLink("/proc/" + std::to_string(pid) + "/exe");
}

std::optional<std::string> ProcessReadings::SelfExecutable() { return ReadLink("/proc/self/exe"); }

}  // namespace trd::platform::process
