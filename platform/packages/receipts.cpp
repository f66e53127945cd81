#include "platform/packages/receipts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/posix_files.h"

namespace trd::platform::packages {

bool Receipts::IsIdentifier(const std::string& identifier) {
  if (identifier.empty() || identifier.size() > 255 || identifier.front() == '.') return false;
  for (char c : identifier) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '-' || c == '_';
    if (!plain) return false;
  }
  return true;
}

bool Receipts::Write(const std::string& identifier, const std::string& info) {
  if (!IsIdentifier(identifier)) return false;
  if (::mkdir(kFolder, 0755) != 0 && errno != EEXIST) return false;
  base::UniqueDescriptor folder(::open(kFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return false;
  const std::string name = identifier + ".receipt";
  const std::string part = name + ".part";
  base::UniqueDescriptor file(::openat(
      folder.Get(), part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!file || ::write(file.Get(), info.data(), info.size()) != static_cast<ssize_t>(info.size()) ||
      ::fsync(file.Get()) != 0) {
    return false;
  }
  return ::renameat(folder.Get(), part.c_str(), folder.Get(), name.c_str()) == 0;
}

bool Receipts::Forget(const std::string& identifier) {
  if (!IsIdentifier(identifier)) return false;
  base::UniqueDescriptor folder(::open(kFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  return folder && ::unlinkat(folder.Get(), (identifier + ".receipt").c_str(), 0) == 0;
}

}  // namespace trd::platform::packages
