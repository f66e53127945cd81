#include "platform/sysctl/sysctl.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>

namespace trd::platform::sysctl {

namespace {

constexpr size_t kMaxFile = 65536;

std::optional<std::string> ReadSmallFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  while (text.size() <= kMaxFile) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  if (text.size() > kMaxFile) return std::nullopt;
  return text;
}

std::string_view TrimLineEnd(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

std::optional<std::string> NonEmpty(std::optional<std::string> value) {
  if (!value || value->empty()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> OsReleaseValue(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    line = TrimLineEnd(line);
    if (line.size() <= key.size() || !line.starts_with(key) || line[key.size()] != '=') continue;
    std::string_view raw = line.substr(key.size() + 1);
    std::string value;
    // A value may be quoted with double or single quotes; a backslash escapes the next
    // character inside double quotes.
    if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') &&
        raw.back() == raw.front()) {
      const char quote = raw.front();
      raw = raw.substr(1, raw.size() - 2);
      for (size_t i = 0; i < raw.size(); ++i) {
        if (quote == '"' && raw[i] == '\\' && i + 1 < raw.size()) ++i;
        value += raw[i];
      }
    } else {
      value = std::string(raw);
    }
    return value;
  }
  return std::nullopt;
}

std::optional<std::string> ByName(std::string_view name, const SysctlSources& sources) {
  if (name == "kern.osproductversion" || name == "kern.osversion") {
    std::optional<std::string> release = ReadSmallFile(sources.os_release);
    if (name == "kern.osproductversion") {
      if (!release) return std::nullopt;
      return NonEmpty(OsReleaseValue(*release, "VERSION_ID"));
    }
    if (release) {
      if (std::optional<std::string> build = NonEmpty(OsReleaseValue(*release, "BUILD_ID"))) {
        return build;
      }
    }
    if (!sources.kernel_release.empty()) return sources.kernel_release;
    utsname system{};
    if (::uname(&system) != 0) return std::nullopt;
    return NonEmpty(std::string(system.release));
  }
  if (name == "hw.model") {
    std::optional<std::string> model = ReadSmallFile(sources.dmi_model);
    if (!model) return std::nullopt;
    return NonEmpty(std::string(TrimLineEnd(*model)));
  }
  return std::nullopt;
}

std::optional<int64_t> BootTimeSeconds(const SysctlSources& sources) {
  std::optional<std::string> stat = ReadSmallFile(sources.proc_stat);
  if (!stat) return std::nullopt;
  std::string_view text = *stat;
  size_t at = text.find("\nbtime ");
  if (text.starts_with("btime ")) {
    at = 0;
  } else if (at != std::string_view::npos) {
    ++at;
  } else {
    return std::nullopt;
  }
  text = text.substr(at + 6);
  int64_t seconds = 0;
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9' && digits < 18) {
    seconds = seconds * 10 + (text[digits] - '0');
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  return seconds;
}

}  // namespace trd::platform::sysctl
