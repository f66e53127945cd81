#include "daemon/update/small_file.h"

#include <fcntl.h>
#include <unistd.h>

#include "daemon/host/interop/lib_system.h"
#include "ipc/utf.h"

namespace trd::daemon::update {

using host::interop::LibSystem;

namespace {

// The folder and the name of a path: "/a/b/c" is "/a/b" and "c".
std::pair<std::string, std::string> Split(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

void SmallFile::WriteWhole(const std::string& path, std::string_view text) {
  auto [folder, name] = Split(path);
  host::interop::Opened directory = LibSystem::Open(folder, LibSystem::kDirectoryFlags);
  if (!directory) throw LibSystem::Failure("open", directory.error);
  LibSystem::WriteReplacing(directory.fd, name, text, 0600);
}

std::optional<std::vector<std::string>> SmallFile::ReadLines(const std::string& path) {
  host::interop::Opened file = LibSystem::Open(path, LibSystem::kReadFileFlags);
  if (!file) return std::nullopt;
  const off_t length = ::lseek(file.fd.Get(), 0, SEEK_END);
  if (length < 0 || static_cast<size_t>(length) > kMaxBytes) return std::nullopt;
  if (::lseek(file.fd.Get(), 0, SEEK_SET) != 0) return std::nullopt;
  std::string bytes;
  if (base::ReadUpTo(file.fd.Get(), kMaxBytes, bytes) != 0) return std::nullopt;
  if (bytes.size() > kMaxBytes) return std::nullopt;
  std::string_view text = bytes;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (!ipc::IsValidUtf8(text)) return std::nullopt;

  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    lines.emplace_back(text.substr(start, i - start));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

}  // namespace trd::daemon::update
