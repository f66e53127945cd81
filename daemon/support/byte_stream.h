// The byte streams of the support file: a reader that may deliver fewer bytes than asked (0
// only at its end), a writer that takes every byte or raises, an in-memory stream that is
// both, and a buffered writer over an open file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "daemon/host/interop/lib_system.h"

namespace trd::daemon::support {

class IByteReader {
 public:
  virtual ~IByteReader() = default;
  // Up to `buffer.size()` bytes; 0 at the end of the stream.
  virtual size_t Read(std::span<uint8_t> buffer) = 0;
};

class IByteWriter {
 public:
  virtual ~IByteWriter() = default;
  virtual void Write(std::span<const uint8_t> bytes) = 0;
};

// Bytes in memory: writes append, reads go on from the position.
class MemoryStream final : public IByteReader, public IByteWriter {
 public:
  MemoryStream() = default;
  explicit MemoryStream(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}

  size_t Read(std::span<uint8_t> buffer) override;
  void Write(std::span<const uint8_t> bytes) override;
  void Rewind() { position_ = 0; }
  const std::vector<uint8_t>& Bytes() const { return bytes_; }
  std::vector<uint8_t> TakeBytes() { return std::move(bytes_); }

 private:
  std::vector<uint8_t> bytes_;
  size_t position_ = 0;
};

// Writes to an open file through a buffer of `buffer_size` bytes. Input/output failures raise
// `IoException`. The descriptor stays the caller's.
class FileWriter final : public IByteWriter {
 public:
  explicit FileWriter(const host::interop::FileDescriptor& file, size_t buffer_size = 4096);
  void Write(std::span<const uint8_t> bytes) override;
  // Writes what the buffer holds.
  void Flush();
  // Flushes, then brings the file's data to the disk.
  void Sync();

 private:
  const host::interop::FileDescriptor& file_;
  std::vector<uint8_t> buffer_;
  size_t used_ = 0;
};

}  // namespace trd::daemon::support
