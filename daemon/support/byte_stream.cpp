#include "daemon/support/byte_stream.h"

#include <algorithm>
#include <cstring>

namespace trd::daemon::support {

using host::interop::LibSystem;

size_t MemoryStream::Read(std::span<uint8_t> buffer) {
  const size_t n = std::min(buffer.size(), bytes_.size() - std::min(position_, bytes_.size()));
  if (n > 0) std::memcpy(buffer.data(), bytes_.data() + position_, n);
  position_ += n;
  return n;
}

void MemoryStream::Write(std::span<const uint8_t> bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

FileWriter::FileWriter(const host::interop::FileDescriptor& file, size_t buffer_size)
    : file_(file), buffer_(std::max<size_t>(buffer_size, 1)) {}

void FileWriter::Write(std::span<const uint8_t> bytes) {
  if (used_ + bytes.size() <= buffer_.size()) {
    std::memcpy(buffer_.data() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
    return;
  }
  Flush();
  if (bytes.size() >= buffer_.size()) {
    LibSystem::WriteAll(file_.Get(), bytes.data(), bytes.size());
    return;
  }
  std::memcpy(buffer_.data(), bytes.data(), bytes.size());
  used_ = bytes.size();
}

void FileWriter::Flush() {
  if (used_ == 0) return;
  const size_t n = std::exchange(used_, 0);
  LibSystem::WriteAll(file_.Get(), buffer_.data(), n);
}

void FileWriter::Sync() {
  Flush();
  LibSystem::FullSync(file_);
}

}  // namespace trd::daemon::support
