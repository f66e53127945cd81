#include "platform/codesign/running_code.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <optional>
#include <string>

#include "base/posix_files.h"
#include "platform/process/process_readings.h"

namespace trd::platform::codesign {
namespace {

using process::ProcessEntry;
using process::ProcessMapping;
using process::ProcessText;

bool SameFile(const struct stat& st, const ProcessMapping& m) {
  return ::major(st.st_dev) == m.device_major && ::minor(st.st_dev) == m.device_minor &&
         static_cast<uint64_t>(st.st_ino) == m.inode;
}

// Whether an executable mapping that isn't the signed file may run: the kernel's own pages, or a
// regular file owned by root that nobody else can write, opened as the very file mapped.
bool TrustedMapping(const ProcessEntry& entry, const ProcessMapping& m) {
  if (m.inode == 0) return m.path == "[vdso]" || m.path == "[vsyscall]";
  base::UniqueDescriptor file;
  if (entry.OpenFile(("map_files/" + m.RangeName()).c_str(), file) != 0) return false;
  struct stat st {};
  if (::fstat(file.Get(), &st) != 0 || !SameFile(st, m)) return false;
  return S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the process that holds `entry` is the one whose code `exe` is and that connected
// `connection` (see the header): still that executable, in this process's user namespace,
// holding the connection close-on-exec.
CodeCheck ConnectedBy(const ProcessEntry& entry, const struct stat& exe,
                      const process::FileIdentity& connection) {
  base::UniqueDescriptor now;
  struct stat now_stat {};
  if (entry.OpenFile("exe", now) != 0 || ::fstat(now.Get(), &now_stat) != 0) {
    return CodeCheck::Unreadable;
  }
  if (!SameFile(now_stat, exe)) return CodeCheck::NotConnectingCode;
  struct stat own_namespace {
  }, its_namespace{};
  base::UniqueDescriptor its;
  if (::stat("/proc/self/ns/user", &own_namespace) != 0 || entry.OpenFile("ns/user", its) != 0 ||
      ::fstat(its.Get(), &its_namespace) != 0) {
    return CodeCheck::Unreadable;
  }
  if (!SameFile(own_namespace, its_namespace)) return CodeCheck::NotConnectingCode;
  bool held = false;
  if (!connection.Known() || entry.HoldsCloseOnExec(connection, held) != 0) {
    return CodeCheck::Unreadable;
  }
  return held ? CodeCheck::Satisfied : CodeCheck::NotConnectingCode;
}

}  // namespace

CodeCheck RunningCode::Check(const process::ProcessHandle& pin, pid_t pid,
                             uint32_t start_time_low_bits, std::string_view requirement_text,
                             const TrustAnchors& anchors, const process::FileIdentity* connection) {
  std::optional<CodeRequirement> requirement = CodeRequirement::Parse(requirement_text);
  if (!requirement) return CodeCheck::BadRequirement;
  if (!pin.Valid() || pin.Exited()) return CodeCheck::ProcessGone;
  ProcessEntry entry = ProcessEntry::Open(pid);
  // While the pinned process runs its pid is no other's, so the entry just opened is its own.
  if (!entry.Valid() || pin.Exited()) return CodeCheck::ProcessGone;

  std::string stat, status, maps;
  if (entry.Read("stat", stat) != 0 || entry.Read("status", status) != 0) {
    return CodeCheck::ProcessGone;
  }
  std::optional<uint64_t> start = ProcessText::StartTime(stat);
  if (!start || static_cast<uint32_t>(*start) != start_time_low_bits) return CodeCheck::ProcessGone;
  std::optional<int32_t> tracer = ProcessText::TracerPid(status);
  if (!tracer) return CodeCheck::Unreadable;
  if (*tracer != 0) return CodeCheck::Traced;
  // Nor may anything of its user's reach into it: a dumpable process's memory can be written
  // through its "mem", and its descriptors taken, by any process of the same user, unseen by the
  // checks below.
  uint32_t memory_owner = 0;
  if (int error = entry.MemoryOwner(memory_owner); error != 0) {
    return pin.Exited() ? CodeCheck::ProcessGone : CodeCheck::Unreadable;
  }
  if (memory_owner != 0) return CodeCheck::Dumpable;

  base::UniqueDescriptor exe;
  std::string exe_path;
  if (entry.OpenFile("exe", exe) != 0 || entry.ReadLink("exe", exe_path) != 0) {
    return pin.Exited() ? CodeCheck::ProcessGone : CodeCheck::Unreadable;
  }
  struct stat exe_stat {};
  if (::fstat(exe.Get(), &exe_stat) != 0) return CodeCheck::Unreadable;

  if (entry.Read("maps", maps, kMaxMapsBytes) != 0) return CodeCheck::Unreadable;
  std::optional<std::vector<ProcessMapping>> mappings = ProcessText::Mappings(maps);
  if (!mappings) return CodeCheck::Unreadable;
  for (const ProcessMapping& m : *mappings) {
    if (!m.executable || SameFile(exe_stat, m)) continue;
    if (!TrustedMapping(entry, m)) return CodeCheck::ForeignCode;
  }

  bool failed = false;
  std::optional<std::string> signature =
      CodeSigning::ReadSignature(CodeSigning::SignaturePathOf(exe_path), &failed);
  if (failed) return CodeCheck::Unreadable;
  CodeCheck check = CodeSigning::CheckFile(exe.Get(), signature, *requirement, anchors);
  if (check != CodeCheck::Satisfied) return check;
  // After the file's check: what is seen now vouches for the code checked.
  if (connection) {
    if (CodeCheck connected = ConnectedBy(entry, exe_stat, *connection);
        connected != CodeCheck::Satisfied) {
      return pin.Exited() ? CodeCheck::ProcessGone : connected;
    }
  }
  // What was read is of the process that is still there.
  return pin.Exited() ? CodeCheck::ProcessGone : CodeCheck::Satisfied;
}

}  // namespace trd::platform::codesign
