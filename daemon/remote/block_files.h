// The daemon's small saved files of the session blocks, directly in the daemon directory:
//
//   "local-stop"    the local Stop's block end, e.g. 2026-01-02T03:04:05.6789012+00:00
//   "local-close"   the boot id, "v1", the sign-in's session id, account and instance, one
//                   per line ("v1" alone for a close that stands in for an unreadable one)
//   "endpoint-seen" when the companion app was first seen, like "local-stop"
//
// Each is written whole to "<name>.part", flushed, renamed over the file and the directory
// synced; each is read only when it is the daemon's own: a regular file of the directory's
// owner, mode within 0600, no access control list, not longer than its limit.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "daemon/host/interop/lib_system.h"
#include "daemon/host/logging/audit_events.h"
#include "daemon/host/logging/log_event.h"
#include "daemon/host/socket_directory.h"
#include "daemon/remote/console_users.h"

namespace trd::daemon::remote {

using UtcTime = std::chrono::system_clock::time_point;

class StopBlockStoreException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class CloseBlockStoreException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The round-trip text of a UTC instant: seven fraction digits and the offset +00:00.
std::string RoundTripText(UtcTime instant);
// An instant in exactly that form (any offset ±hh:mm, nothing around it); none otherwise.
std::optional<UtcTime> ParseRoundTrip(std::string_view text);

// The store of one saved block. Failures of the file system are `StopBlockStoreException`s.
class IStopBlockStore {
 public:
  virtual ~IStopBlockStore() = default;
  // None when the file doesn't exist.
  virtual std::optional<std::string> Read() = 0;
  virtual void Write(std::string_view value) = 0;
  // Removes the part file and the file; missing ones are fine.
  virtual void Delete() = 0;
  // Removes the part file.
  virtual void Discard() = 0;
};

// Failures are `CloseBlockStoreException`s.
class ICloseBlockStore {
 public:
  virtual ~ICloseBlockStore() = default;
  // The block's value (the text after the boot line), or none. A file of an earlier boot is
  // deleted and reads as none.
  virtual std::optional<std::string> Read() = 0;
  virtual void Write(std::string_view value) = 0;
  virtual void Delete() = 0;
};

class StopBlockFile final : public IStopBlockStore {
 public:
  using SyncDirectory = std::function<void(const host::interop::FileDescriptor& directory)>;
  static constexpr std::string_view kName = "local-stop";
  static constexpr int kMaxLength = 64;

  // "local-stop", 64 bytes, the full sync of the directory.
  explicit StopBlockFile(std::shared_ptr<host::SocketDirectory> directory);
  // A missing directory or sync, an empty name or a length below 1 are argument errors
  // ("directory", "syncDirectory", "name", "maxLength").
  StopBlockFile(std::shared_ptr<host::SocketDirectory> directory, std::string name, int max_length,
                SyncDirectory sync_directory);

  std::optional<std::string> Read() override;
  void Write(std::string_view value) override;
  void Delete() override;
  void Discard() override;

  const std::string& Path() const { return path_; }

 private:
  std::shared_ptr<host::SocketDirectory> directory_;
  std::string name_;
  std::string part_;
  std::string path_;
  int max_length_;
  SyncDirectory sync_;
};

class CloseBlockFile final : public ICloseBlockStore {
 public:
  using BootReader = std::function<std::string()>;
  static constexpr std::string_view kName = "local-close";
  static constexpr int kMaxLength = 512;

  // `boot` defaults to the kernel's boot id.
  explicit CloseBlockFile(std::shared_ptr<host::SocketDirectory> directory,
                          BootReader boot = nullptr,
                          StopBlockFile::SyncDirectory sync_directory = nullptr);

  std::optional<std::string> Read() override;
  void Write(std::string_view value) override;
  void Delete() override;
  // The boot's id; "The boot's ID couldn't be read." when it can't be.
  std::string Boot() const;
  const std::string& Path() const { return file_.Path(); }

 private:
  template <class F>
  auto Guard(F&& operation);

  StopBlockFile file_;
  BootReader boot_;
};

// The value of a close block: "v1", then the session id, account and instance by lines.
struct CloseBlockValue {
  static std::string Write(const CloseBlock& block);
  static std::optional<CloseBlock> Read(std::string_view value);
};

// "endpoint-seen": whether the companion app has been seen, and when.
class EndpointSeenFile {
 public:
  explicit EndpointSeenFile(std::shared_ptr<host::SocketDirectory> directory);
  // Failures are `IoException`s with the store's message.
  bool Read();
  void Write(UtcTime instant);

 private:
  StopBlockFile file_;
};

class IStopBlockLog {
 public:
  virtual ~IStopBlockLog() = default;
  virtual void LogRestored(UtcTime until) = 0;
  // `failure` is null when the text was simply no instant.
  virtual void LogUnreadable(const std::exception* failure) = 0;
  virtual void NotSaved(const std::exception& failure) = 0;
  virtual void NotRemoved(const std::exception& failure) = 0;
};

class ICloseBlockLog {
 public:
  virtual ~ICloseBlockLog() = default;
  virtual void LogRestored() = 0;
  virtual void LogUnreadable(const std::exception* failure) = 0;
  virtual void NotSaved(const std::exception& failure) = 0;
  virtual void LogSignInUnreadable() = 0;
  virtual void NotRemoved(const std::exception& failure) = 0;
  virtual void LogEnded() = 0;
  virtual void NotReopened(const std::exception& failure) = 0;
};

class StopBlockLog final : public IStopBlockLog {
 public:
  explicit StopBlockLog(host::logging::Logger logger) : log_(std::move(logger)) {}
  void LogRestored(UtcTime until) override { log_.Log<"LogRestored">(until); }
  void LogUnreadable(const std::exception* failure) override {
    log_.LogWith<"LogUnreadable">(failure ? host::logging::LogFailure(*failure) : nullptr);
  }
  void NotSaved(const std::exception& failure) override { log_.LogWith<"LogNotSaved">(failure); }
  void NotRemoved(const std::exception& failure) override {
    log_.LogWith<"LogNotRemoved">(failure);
  }

 private:
  host::logging::EventLog<host::logging::StopBlockLogEvents> log_;
};

class CloseBlockLog final : public ICloseBlockLog {
 public:
  explicit CloseBlockLog(host::logging::Logger logger) : log_(std::move(logger)) {}
  void LogRestored() override { log_.Log<"LogRestored">(); }
  void LogUnreadable(const std::exception* failure) override {
    log_.LogWith<"LogUnreadable">(failure ? host::logging::LogFailure(*failure) : nullptr);
  }
  void NotSaved(const std::exception& failure) override { log_.LogWith<"LogNotSaved">(failure); }
  void LogSignInUnreadable() override { log_.Log<"LogSignInUnreadable">(); }
  void NotRemoved(const std::exception& failure) override {
    log_.LogWith<"LogNotRemoved">(failure);
  }
  void LogEnded() override { log_.Log<"LogEnded">(); }
  void NotReopened(const std::exception& failure) override {
    log_.LogWith<"LogNotReopened">(failure);
  }

 private:
  host::logging::EventLog<host::logging::CloseBlockLogEvents> log_;
};

}  // namespace trd::daemon::remote
