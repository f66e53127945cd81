// Standard input as the byte stream the command line reads a registration token or an access
// key from: one read until the buffer is full or the input ends, which a cancellation can
// abandon (an install script that never closes its end gets a time-out, not a hang).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/cancellation.h"
#include "base/posix_files.h"

namespace trd::daemon::host::cli {

class InputStream {
 public:
  virtual ~InputStream() = default;
  // Reads until `buffer` is full or the input ends and answers how many bytes came. Raises the
  // cancellation failure when `token` fires first, and an IoException "read failed: errno <n>."
  // when reading fails.
  virtual size_t ReadFull(std::span<uint8_t> buffer, base::CancellationToken token) = 0;
  virtual void Close() = 0;
};

// An input stream over a descriptor, which it owns.
class DescriptorInput final : public InputStream {
 public:
  explicit DescriptorInput(base::UniqueDescriptor fd) : fd_(std::move(fd)) {}
  ~DescriptorInput() override { Close(); }
  size_t ReadFull(std::span<uint8_t> buffer, base::CancellationToken token) override;
  void Close() override;

 private:
  base::UniqueDescriptor fd_;
};

struct StandardInput {
  // Whether descriptor 0 is anything but a terminal: a pipe, a file, /dev/null.
  static bool IsRedirected();
  // Descriptor 0 as a stream. Closing it closes standard input, and puts /dev/null in its place
  // so that no later file takes the number.
  static std::unique_ptr<InputStream> Open();
};

}  // namespace trd::daemon::host::cli
