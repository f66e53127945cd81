// What the kernel tells of a process: its user and group ids, its start time, the audit user and
// session it was given at login, its resident memory and its executable. Each fact has one
// parser of the text the kernel writes, and one reader.
//
// A start time is the process's start in clock ticks since boot: with the pid it names one
// process for good, since a pid that is reused later belongs to a process started later.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/posix_files.h"

namespace trd::platform::process {

// The audit user or session the kernel keeps for a process outside any login (and for every
// process where auditing is off, as in containers).
inline constexpr uint32_t kAuditIdUnset = 4294967295u;

// The real and the effective id of a "Uid:" or "Gid:" line.
struct IdPair {
  uint32_t real = 0;
  uint32_t effective = 0;
  friend bool operator==(const IdPair&, const IdPair&) = default;
};

// One line of "maps": a mapped range, whether it may run code, and the file it maps (device
// and inode; 0 for an anonymous mapping, whose path is empty or a pseudo name like "[vdso]").
struct ProcessMapping {
  uint64_t start = 0;
  uint64_t end = 0;
  bool executable = false;
  uint32_t device_major = 0;
  uint32_t device_minor = 0;
  uint64_t inode = 0;
  std::string path;
  // The range as the entry's "map_files" names it: "<start>-<end>" in lower-case hex.
  std::string RangeName() const;
  friend bool operator==(const ProcessMapping&, const ProcessMapping&) = default;
};

// A file as a process's descriptors name it: the mount it is on and its inode. For a socket,
// the mount is the kernel's socket file system and the inode the socket's.
struct FileIdentity {
  int32_t mount_id = -1;
  uint64_t inode = 0;
  bool Known() const { return mount_id >= 0 && inode != 0; }
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// One descriptor of a process as its "fdinfo/<n>" tells it, in one read: the open file's
// flags (O_CLOEXEC among them: the descriptor's close-on-exec mark) and the file it is.
struct DescriptorInfo {
  uint32_t flags = 0;
  FileIdentity file;
  friend bool operator==(const DescriptorInfo&, const DescriptorInfo&) = default;
};

struct MemoryFootprint {
  uint64_t resident_bytes = 0;       // resident memory now
  uint64_t peak_resident_bytes = 0;  // the highest resident memory so far
  friend bool operator==(const MemoryFootprint&, const MemoryFootprint&) = default;
};

// The parsers, each of the text of one file of a process's entry. None where the text doesn't
// hold the fact in the kernel's form.
struct ProcessText {
  // The first two numbers of the `key` line ("Uid:" or "Gid:") of "status".
  static std::optional<IdPair> Ids(std::string_view status, std::string_view key);
  // Field 22 of "stat", counted after the command name's closing parenthesis (the name may hold
  // spaces and parentheses of its own).
  static std::optional<uint64_t> StartTime(std::string_view stat);
  // The number of "loginuid" or "sessionid".
  static std::optional<uint32_t> AuditId(std::string_view text);
  // "VmRSS:" and "VmHWM:" of "status", in bytes; none for a process with no memory (a zombie or
  // a kernel thread).
  static std::optional<MemoryFootprint> Footprint(std::string_view status);
  // The number of the "TracerPid:" line of "status": 0 when nothing traces the process.
  static std::optional<int32_t> TracerPid(std::string_view status);
  // Every line of "maps", in order; none when a line isn't in the kernel's form.
  static std::optional<std::vector<ProcessMapping>> Mappings(std::string_view maps);
  // The "flags:" (octal), "mnt_id:" and "ino:" lines of a descriptor's "fdinfo/<n>".
  static std::optional<DescriptorInfo> Descriptor(std::string_view fdinfo);
};

// The open entry of one process (its /proc directory). Every read through it is of that very
// process: once the process is gone its files can't be read, even when its pid is reused.
class ProcessEntry {
 public:
  // Opens the entry of `pid`; on failure the entry is not valid and `error` is the errno
  // (ESRCH for a process that doesn't exist).
  static ProcessEntry Open(pid_t pid, int* error = nullptr);

  ProcessEntry() = default;

  bool Valid() const { return fd_.Valid(); }
  // Reads the whole of the entry's file `name` ("status", "stat", "loginuid", "sessionid") into
  // `text`. Returns 0 or the errno of the open or read that failed.
  int Read(const char* name, std::string& text) const;
  // The same with a limit of its own: a file over `limit` bytes is the error EFBIG.
  int Read(const char* name, std::string& text, size_t limit) const;
  // Opens the entry's file `name` ("exe", "map_files/<range>"), following the kernel's link to
  // the very file the process has open or mapped. Returns 0 or the errno.
  int OpenFile(const char* name, base::UniqueDescriptor& file) const;
  // The target of the entry's link `name` ("exe"). Returns 0 or the errno.
  int ReadLink(const char* name, std::string& target) const;
  // Whether one of the process's descriptors is `file` and carries the close-on-exec mark. An
  // exec closes every descriptor so marked, so such a descriptor was opened, received or
  // marked by the code the process runs since its last exec; one that came through an exec
  // never has the mark unless that code set it. Returns 0 or the errno of a failed listing or
  // read (a descriptor that closes while it is looked at is passed over).
  int HoldsCloseOnExec(const FileIdentity& file, bool& held) const;
  // The owner the kernel gives the entry's "mem" now: the process's effective user while it is
  // dumpable, and root once it is not (it set PR_SET_DUMPABLE to 0, or an exec changed its
  // ids). A process whose memory root owns can't be opened, written, traced or have its
  // descriptors taken by any other process of its user. Returns 0 or the errno.
  int MemoryOwner(uint32_t& owner) const;

 private:
  explicit ProcessEntry(int fd) : fd_(fd) {}
  base::UniqueDescriptor fd_;
};

// The readers of single facts, by pid. None when the process doesn't exist or the fact can't be
// read.
struct ProcessReadings {
  // The start time of a live (or zombie) process.
  static std::optional<uint64_t> StartTime(pid_t pid);
  // The kernel's audit session of the process; none also when it keeps none (kAuditIdUnset).
  static std::optional<int32_t> KernelAuditSession(pid_t pid);
  // The effective user id now. On failure `error` is ESRCH when the process can't be found and
  // EIO when its status holds no user ids.
  static std::optional<uint32_t> EffectiveUserId(pid_t pid, int* error = nullptr);
  static std::optional<MemoryFootprint> Footprint(pid_t pid);
  // The path of the executable the process runs.
  static std::optional<std::string> Executable(pid_t pid);
  static std::optional<std::string> SelfExecutable();
};

}  // namespace trd::platform::process
