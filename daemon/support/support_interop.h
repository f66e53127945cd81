// The system calls of the support file. The verb runs as root and writes into a folder of
// somebody else (the account that ran it through sudo), so everything that touches that folder
// goes through open descriptors and names relative to the open folder: the folder's path is
// resolved once, its last component never through a link, a file is created exclusively and
// only then given its name (never over another), and an entry that changed meanwhile is told
// apart by its device and inode. Also here: the files the support file reads (never through a
// final link, never a pipe or device), the system's named values, the boot time and the
// password database.
//
// The error texts are the sentences the verb shows; the kinds are those the verb sorts by.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "daemon/host/interop/failure.h"
#include "daemon/host/interop/lib_system.h"
#include "platform/sysctl/sysctl.h"

namespace trd::daemon::support {

using host::interop::AccessDeniedException;
using host::interop::FileDescriptor;
using host::interop::IoException;

// A file that isn't there; carries its path.
class FileNotFoundException : public IoException {
 public:
  FileNotFoundException(std::string message, std::string file_name)
      : IoException(std::move(message)), file_name_(std::move(file_name)) {}
  const std::string& FileName() const { return file_name_; }

 private:
  std::string file_name_;
};

// A folder that isn't there.
class FolderNotFoundException : public IoException {
 public:
  using IoException::IoException;
};

// A native library the install should carry and doesn't (or that can't be loaded).
class LibraryNotFoundException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The cryptographic library failed.
class CryptographicException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One account of the password database.
struct PasswordEntry {
  uint32_t UserId = 0;
  uint32_t GroupId = 0;
  std::string Name;
  std::string Home;
};

struct SupportInterop {
  using UtcTime = std::chrono::system_clock::time_point;
  // Called with the temporary name once the temporary file exists, before it is renamed.
  using CreateHook = std::function<void(const std::string& temporary_name)>;

  // The folder at `path`: no "." or ".." component, the last component not a link, a folder.
  // Earlier components may be links and are followed.
  static FileDescriptor OpenFolder(const std::string& path);
  static uint32_t OwnerOf(const FileDescriptor& handle);

  // A new, empty file under `name` in the folder, open for reading and writing, mode 0600:
  // made exclusively as ".<name>.XXXXXX", renamed to `name` only if nothing by that name
  // exists, and checked to be the entry under that name afterwards.
  static FileDescriptor CreateIn(const FileDescriptor& folder, const std::string& name);
  static FileDescriptor CreateIn(const FileDescriptor& folder, const std::string& name,
                                 const CreateHook& hook);
  // Whether `name` in the folder (a link looked at, not followed) is the open file.
  static bool IsEntry(const FileDescriptor& folder, const std::string& name,
                      const FileDescriptor& file);
  // Removes `name` from the folder; a name that isn't there ends quietly.
  static void Remove(const FileDescriptor& folder, const std::string& name);
  // Gives the open file to the account.
  static void GiveTo(const FileDescriptor& file, uint32_t user_id, uint32_t group_id);
  // A regular file opened to read: not through a final link, not a pipe or device.
  static FileDescriptor OpenFile(const std::string& path);
  // The error of a failed create or rename of `name` (given, not raised).
  static std::exception_ptr Failure(int error, const std::string& name);

  // A named value of the system as text; empty when it can't be read or needs more than 256
  // bytes. Cut at the first NUL; malformed UTF-8 becomes U+FFFD.
  static std::string SysctlText(std::string_view name,
                                const platform::sysctl::SysctlSources& sources = {});
  // The boot time in whole seconds, or none.
  static std::optional<UtcTime> BootTime(const platform::sysctl::SysctlSources& sources = {});
  static std::optional<PasswordEntry> GetPasswordEntry(uint32_t user_id);

  // The C library's description of an error number.
  static std::string SystemText(int error);
};

}  // namespace trd::daemon::support
