#include "daemon/support/audit_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "daemon/host/interop/failure.h"
#include "daemon/support/audit_event_format.h"

namespace trd::daemon::support {

using host::interop::AccessDeniedException;
using host::interop::FileDescriptor;
using host::interop::IoException;
using host::interop::LibSystem;

namespace {

constexpr size_t kDigits = 20;
constexpr std::string_view kJson = ".json";
constexpr char kMarkMalformed[] =
    "acknowledged doesn't hold a sequence number: the numbers can't go on from it.";

bool EndsWithIgnoringCase(std::string_view name, std::string_view suffix) {
  if (name.size() < suffix.size()) return false;
  name = name.substr(name.size() - suffix.size());
  for (size_t i = 0; i < suffix.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

std::optional<uint64_t> ParseDigits(std::string_view digits) {
  if (digits.empty() || digits.size() > kDigits) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

// Runs a store operation; input/output and access failures become the store's failure with
// `prefix` before their message.
template <class F>
auto Guard(const std::string& prefix, F&& operation) {
  try {
    return operation();
  } catch (const IoException& e) {
    std::throw_with_nested(AuditStoreException(prefix + e.what()));
  } catch (const AccessDeniedException& e) {
    std::throw_with_nested(AuditStoreException(prefix + e.what()));
  }
}

// An entry of a folder: its name, and whether it is a regular file.
struct Entry {
  std::string name;
  bool regular = false;
};

// Every entry of a folder but "." and "..".
std::vector<Entry> Entries(const FileDescriptor& folder) {
  const int fd = ::dup(folder.Get());
  if (fd < 0) throw LibSystem::Failure("dup", errno);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int error = errno;
    ::close(fd);
    throw LibSystem::Failure("fdopendir", error);
  }
  ::rewinddir(dir);
  std::vector<Entry> entries;
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      bool regular = entry->d_type == DT_REG;
      if (entry->d_type == DT_UNKNOWN) {
        struct stat st {};
        regular = ::fstatat(folder.Get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                  S_ISREG(st.st_mode);
      }
      entries.push_back(Entry{std::string(name), regular});
    }
    errno = 0;
  }
  const int error = errno;
  ::closedir(dir);
  if (error != 0) throw LibSystem::Failure("readdir", error);
  return entries;
}

void UnlinkIgnoringFailure(const FileDescriptor& folder, const std::string& name) {
  ::unlinkat(folder.Get(), name.c_str(), 0);
}

// Up to `limit` + 1 bytes of an open file.
std::string ReadUpTo(const FileDescriptor& file, size_t limit) {
  std::string bytes;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(file.Get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw LibSystem::Failure("read", errno);
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
    if (bytes.size() > limit) break;
  }
  return bytes;
}

// The bytes of a record file, up to one byte more than the largest record the trail writes.
std::string ReadRecord(const FileDescriptor& folder, const std::string& name) {
  host::interop::Opened file = LibSystem::OpenAt(folder, name, LibSystem::kReadFileFlags);
  if (!file) throw LibSystem::Failure("open", file.error);
  return ReadUpTo(file.fd, AuditEventFormat::kMaxRecordBytes);
}

}  // namespace

std::string AuditFiles::FileName(uint64_t sequence) {
  char name[32];
  std::snprintf(name, sizeof name, "%020llu.json", static_cast<unsigned long long>(sequence));
  return name;
}

std::string AuditFiles::PartialFileName(uint64_t sequence) {
  return FileName(sequence) + std::string(kPartSuffix);
}

std::optional<uint64_t> AuditFiles::TryParseName(std::string_view name) {
  if (name.size() != kDigits + kJson.size() || !EndsWithIgnoringCase(name, kJson)) {
    return std::nullopt;
  }
  return ParseDigits(name.substr(0, kDigits));
}

std::string AuditFiles::AcknowledgedText(uint64_t sequence) { return std::to_string(sequence); }

std::optional<uint64_t> AuditFiles::TryParseAcknowledged(std::string_view bytes) {
  return ParseDigits(bytes);
}

AuditFolder::AuditFolder(std::shared_ptr<host::SocketDirectory> directory, SyncFolder sync_folder)
    : directory_(std::move(directory)), sync_folder_(std::move(sync_folder)) {
  if (!directory_) throw host::interop::ArgumentException("directory");
  if (!sync_folder_)
    sync_folder_ = [](const FileDescriptor& folder) { LibSystem::FullSync(folder); };
  path_ = directory_->PathOf(AuditFiles::kFolder);
}

FileDescriptor AuditFolder::OpenFolder() const {
  host::interop::Opened folder = LibSystem::OpenAt(
      directory_->Descriptor(), std::string(AuditFiles::kFolder), LibSystem::kDirectoryFlags);
  if (!folder) throw LibSystem::Failure("open", folder.error);
  return std::move(folder.fd);
}

std::vector<AuditFolder::Listed> AuditFolder::ListRecords(const FileDescriptor& folder) const {
  std::vector<Listed> records;
  for (Entry& entry : Entries(folder)) {
    if (!entry.regular) continue;
    if (std::optional<uint64_t> n = AuditFiles::TryParseName(entry.name)) {
      records.push_back(Listed{*n, std::move(entry.name)});
    }
  }
  std::sort(records.begin(), records.end(),
            [](const Listed& a, const Listed& b) { return a.sequence < b.sequence; });
  return records;
}

uint64_t AuditFolder::ReadMark(const FileDescriptor& folder) const {
  host::interop::Opened file =
      LibSystem::OpenAt(folder, std::string(AuditFiles::kAcknowledged), LibSystem::kReadFileFlags);
  if (!file) {
    if (file.error == ENOENT) return 0;
    throw LibSystem::Failure("open", file.error);
  }
  const std::string bytes = ReadUpTo(file.fd, kDigits);
  std::optional<uint64_t> mark = AuditFiles::TryParseAcknowledged(bytes);
  if (!mark) throw IoException(kMarkMalformed);
  return *mark;
}

AuditOpened AuditFolder::Open() {
  return Guard("The audit folder can't be used: ", [&] {
    directory_->EnsureFolder(AuditFiles::kFolder);
    FileDescriptor folder = OpenFolder();
    AuditOpened opened;
    for (const Entry& entry : Entries(folder)) {
      if (entry.regular && EndsWithIgnoringCase(entry.name, AuditFiles::kPartSuffix)) {
        // A leftover of a write that was cut short.
        if (::unlinkat(folder.Get(), entry.name.c_str(), 0) != 0 && errno != ENOENT) {
          throw LibSystem::Failure("unlink", errno);
        }
      } else if (std::optional<uint64_t> n = AuditFiles::TryParseName(entry.name)) {
        // Whatever holds a record's name (a record file, or a folder or a pipe put there)
        // takes its number: a record can't be kept under it.
        ++opened.Count;
        opened.Highest = std::max(opened.Highest, *n);
      }
    }
    opened.Highest = std::max(opened.Highest, ReadMark(folder));
    return opened;
  });
}

void AuditFolder::Append(uint64_t sequence, std::string_view bytes) {
  const std::string prefix = "Audit event " + std::to_string(sequence) + " couldn't be kept: ";
  Guard(prefix, [&] {
    FileDescriptor folder = OpenFolder();
    const std::string part = AuditFiles::PartialFileName(sequence);
    const std::string name = AuditFiles::FileName(sequence);
    try {
      host::interop::Opened file = LibSystem::OpenAt(
          folder, part, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (!file) throw LibSystem::Failure("open", file.error);
      LibSystem::WriteAll(file.fd.Get(), bytes.data(), bytes.size());
      LibSystem::FullSync(file.fd);
      file.fd.Reset();
      // A record is never replaced.
      if (::renameat2(folder.Get(), part.c_str(), folder.Get(), name.c_str(), RENAME_NOREPLACE) !=
          0) {
        throw LibSystem::Failure("rename", errno);
      }
    } catch (...) {
      UnlinkIgnoringFailure(folder, part);
      throw;
    }
    try {
      FileDescriptor synced = OpenFolder();
      sync_folder_(synced);
    } catch (...) {
      UnlinkIgnoringFailure(folder, name);
      throw;
    }
  });
}

std::vector<AuditRecord> AuditFolder::ReadAfter(uint64_t after, int32_t max_events,
                                                int64_t max_bytes) {
  if (max_events < 1) throw host::interop::ArgumentOutOfRangeException("maxEvents");
  if (max_bytes < 1) throw host::interop::ArgumentOutOfRangeException("maxBytes");
  return Guard("The kept audit events can't be read: ", [&] {
    FileDescriptor folder = OpenFolder();
    std::vector<AuditRecord> records;
    int64_t total = 0;
    for (const Listed& listed : ListRecords(folder)) {
      const uint64_t n = listed.sequence;
      if (n <= after) continue;
      if (static_cast<int32_t>(records.size()) >= max_events) break;
      if (!records.empty() && n != records.back().Sequence + 1) break;
      std::string json = ReadRecord(folder, listed.name);
      if (json.size() > AuditEventFormat::kMaxRecordBytes) {
        // Not a record the trail wrote: the ones before it go; it stops the batches at itself.
        if (!records.empty()) break;
        throw IoException(listed.name + " is larger than any audit event (over " +
                          std::to_string(AuditEventFormat::kMaxRecordBytes) + " bytes).");
      }
      total += static_cast<int64_t>(json.size());
      if (total > max_bytes && !records.empty()) break;
      records.push_back(AuditRecord{n, std::move(json)});
    }
    return records;
  });
}

int32_t AuditFolder::RemoveThrough(uint64_t through) {
  int32_t removed = 0;
  try {
    return Guard("", [&] {
      FileDescriptor folder = OpenFolder();
      std::vector<Listed> listed = ListRecords(folder);
      std::erase_if(listed, [&](const Listed& l) { return l.sequence > through; });
      if (listed.empty()) return 0;
      // The mark goes up first: a crash before the files are gone leaves files it covers.
      const uint64_t mark = std::max(through, ReadMark(folder));
      LibSystem::WriteReplacing(folder, std::string(AuditFiles::kAcknowledged),
                                AuditFiles::AcknowledgedText(mark), 0600);
      sync_folder_(folder);
      for (const Listed& l : listed) {
        if (::unlinkat(folder.Get(), l.name.c_str(), 0) == 0) {
          ++removed;
        } else if (errno != ENOENT) {
          throw LibSystem::Failure("unlink", errno);
        }
      }
      return removed;
    });
  } catch (const AuditStoreException& e) {
    std::throw_with_nested(AuditStoreException("Sent audit events couldn't all be removed (" +
                                               std::to_string(removed) + " were): " + e.what()));
  }
}

void AuditFolder::SetAside(uint64_t sequence) {
  Guard("The refused audit event " + std::to_string(sequence) + " couldn't be set aside: ", [&] {
    FileDescriptor folder = OpenFolder();
    directory_->EnsureFolder(AuditFiles::kQuarantine);
    host::interop::Opened quarantine = LibSystem::OpenAt(
        directory_->Descriptor(), std::string(AuditFiles::kQuarantine), LibSystem::kDirectoryFlags);
    if (!quarantine) throw LibSystem::Failure("open", quarantine.error);
    const std::vector<Listed> listed = ListRecords(folder);
    const auto record = std::find_if(listed.begin(), listed.end(),
                                     [&](const Listed& l) { return l.sequence == sequence; });
    if (record == listed.end()) throw LibSystem::Failure("stat", ENOENT);
    const std::string& name = record->name;
    // The mark goes up first, so that the number isn't given again after a restart when this
    // was the highest record: a crash before the move leaves a record the mark covers, which is
    // sent (and set aside) again.
    if (sequence > ReadMark(folder)) {
      LibSystem::WriteReplacing(folder, std::string(AuditFiles::kAcknowledged),
                                AuditFiles::AcknowledgedText(sequence), 0600);
      sync_folder_(folder);
    }
    // Never over an earlier one of the same number.
    std::string target = name;
    for (int n = 1; ::renameat2(folder.Get(), name.c_str(), quarantine.fd.Get(), target.c_str(),
                                RENAME_NOREPLACE) != 0;
         ++n) {
      if (errno != EEXIST || n > 100) throw LibSystem::Failure("rename", errno);
      target = name + "." + std::to_string(n);
    }
    sync_folder_(quarantine.fd);
    sync_folder_(folder);
  });
}

}  // namespace trd::daemon::support
