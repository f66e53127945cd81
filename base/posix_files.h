// Small POSIX helpers shared by the programs.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

namespace trd::base {

// An open descriptor, closed when its owner goes. Move-only.
class UniqueDescriptor {
 public:
  UniqueDescriptor() = default;
  explicit UniqueDescriptor(int fd) : fd_(fd) {}
  UniqueDescriptor(UniqueDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueDescriptor& operator=(UniqueDescriptor&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueDescriptor(const UniqueDescriptor&) = delete;
  UniqueDescriptor& operator=(const UniqueDescriptor&) = delete;
  ~UniqueDescriptor() { Reset(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  explicit operator bool() const { return Valid(); }
  // Gives the descriptor up without closing it.
  int Release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held, unless it is `fd`, and holds `fd` instead.
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Appends what `fd` holds to `text` until the end of the file, or until `text` holds more than
// `limit` bytes, retrying reads that a signal interrupted. Returns 0, or the errno of the read
// that failed. Callers tell a file over the limit by `text.size() > limit`.
int ReadUpTo(int fd, std::size_t limit, std::string& text);

}  // namespace trd::base
