// The audit folder: the daemon's durable queue of audit records, one file per record named by
// its sequence number ("00000000000000000007.json", mode 0600), and "acknowledged", the
// highest number the backend confirmed. Every write goes to a ".part" file, is synced, moved
// into place by a rename and the folder synced, so a record file exists under its name only
// when complete. Numbers never go back across restarts, even when every record file was
// removed: the trail goes on from the larger of the highest file and the mark.
//
// `AuditFolder` keeps no state in memory beyond its paths; the trail's writer calls `Open`
// and `Append`, the upload `ReadAfter`, `RemoveThrough` and `SetAside`; they meet only in the
// folder. A record the backend refused for good is moved to "audit-quarantine" beside it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/host/interop/lib_system.h"
#include "daemon/host/socket_directory.h"

namespace trd::daemon::support {

// One kept record: its number and its bytes exactly as written.
struct AuditRecord {
  uint64_t Sequence = 0;
  std::string Json;
  friend bool operator==(const AuditRecord&, const AuditRecord&) = default;
};

// The store's failure: every input/output or access failure, with that failure nested as its
// cause.
class AuditStoreException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct AuditOpened {
  int32_t Count = 0;     // record files in the folder
  uint64_t Highest = 0;  // the highest number in use: files or the acknowledged mark
};

class IAuditStore {
 public:
  virtual ~IAuditStore() = default;
  virtual AuditOpened Open() = 0;
  // Keeps one record durably under its number (numbers increase by one).
  virtual void Append(uint64_t sequence, std::string_view bytes) = 0;
  // The records numbered above `after`, ascending and contiguous, at most `max_events` of them
  // and within `max_bytes` (the first one is taken whatever its size).
  virtual std::vector<AuditRecord> ReadAfter(uint64_t after, int32_t max_events,
                                             int64_t max_bytes) = 0;
  // Raises the mark to `through` and removes every record numbered at or below it; gives how
  // many files it removed.
  virtual int32_t RemoveThrough(uint64_t through) = 0;
  // Moves the record out of the folder into the quarantine beside it, where it is kept for
  // inspection: the one way a record leaves unconfirmed (the backend refused it for good).
  // Raises the mark to it, so its number is never given again: only the oldest record the
  // folder holds is set aside.
  virtual void SetAside(uint64_t sequence) = 0;
};

// Naming and text rules of the folder.
struct AuditFiles {
  static constexpr std::string_view kFolder = "audit";
  // Beside the audit folder: the records the backend refused for good.
  static constexpr std::string_view kQuarantine = "audit-quarantine";
  static constexpr std::string_view kAcknowledged = "acknowledged";
  static constexpr std::string_view kPartSuffix = ".part";

  static std::string FileName(uint64_t sequence);         // 20 digits + ".json"
  static std::string PartialFileName(uint64_t sequence);  // + ".part"
  // A record file: 25 characters, 20 decimal digits that fit 64 bits, ".json" in any case.
  static std::optional<uint64_t> TryParseName(std::string_view name);
  static std::string AcknowledgedText(uint64_t sequence);
  // 1 to 20 ASCII digits that fit 64 bits, nothing else.
  static std::optional<uint64_t> TryParseAcknowledged(std::string_view bytes);
};

class AuditFolder final : public IAuditStore {
 public:
  using SyncFolder = std::function<void(const host::interop::FileDescriptor& folder)>;

  // The "audit" folder of the daemon directory. `sync_folder` defaults to the full sync.
  explicit AuditFolder(std::shared_ptr<host::SocketDirectory> directory,
                       SyncFolder sync_folder = nullptr);

  AuditOpened Open() override;
  void Append(uint64_t sequence, std::string_view bytes) override;
  std::vector<AuditRecord> ReadAfter(uint64_t after, int32_t max_events,
                                     int64_t max_bytes) override;
  int32_t RemoveThrough(uint64_t through) override;
  void SetAside(uint64_t sequence) override;

  const std::string& Path() const { return path_; }

 private:
  host::interop::FileDescriptor OpenFolder() const;
  // A record file as the folder lists it: its number and its name, read and removed by that
  // name (".json" may be in any case).
  struct Listed {
    uint64_t sequence;
    std::string name;
  };
  // The record files, ascending.
  std::vector<Listed> ListRecords(const host::interop::FileDescriptor& folder) const;
  uint64_t ReadMark(const host::interop::FileDescriptor& folder) const;

  std::shared_ptr<host::SocketDirectory> directory_;
  std::string path_;
  SyncFolder sync_folder_;
};

}  // namespace trd::daemon::support
