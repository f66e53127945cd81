// Frames on the local sockets: a 4-byte little-endian body length, then one
// serialized message. `MessageFraming` builds a frame; `FrameDecoder` cuts frames
// out of a byte stream that arrives in arbitrary pieces. The daemon's reader and
// writer of frames on a stream (daemon/ipc/frame_stream.h) read and write the
// header with the same two functions, so all three programs agree byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace trd::ipc {

class FramingViolation : public std::exception {
 public:
  enum class Case { overLimit, empty, endedInsideHeader, endedInsideBody };

  static FramingViolation overLimit(uint64_t length, int64_t limit) {
    return FramingViolation(Case::overLimit, length, limit);
  }
  static FramingViolation empty() { return FramingViolation(Case::empty); }
  static FramingViolation endedInsideHeader() { return FramingViolation(Case::endedInsideHeader); }
  static FramingViolation endedInsideBody() { return FramingViolation(Case::endedInsideBody); }

  Case kind() const { return case_; }
  uint64_t length() const { return length_; }
  int64_t limit() const { return limit_; }
  // The case name, with the payload for `overLimit`:
  // overLimit(length: 70000, limit: 65536).
  const std::string& description() const { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }

  friend bool operator==(const FramingViolation& a, const FramingViolation& b) {
    return a.case_ == b.case_ && a.length_ == b.length_ && a.limit_ == b.limit_;
  }

 private:
  explicit FramingViolation(Case c, uint64_t length = 0, int64_t limit = 0);
  Case case_;
  uint64_t length_;
  int64_t limit_;
  std::string text_;
};

namespace MessageFraming {

inline constexpr size_t headerSize = 4;

// The body length a header announces.
inline uint32_t ReadLength(const uint8_t* header) {
  return static_cast<uint32_t>(header[0]) | (static_cast<uint32_t>(header[1]) << 8) |
         (static_cast<uint32_t>(header[2]) << 16) | (static_cast<uint32_t>(header[3]) << 24);
}
inline void WriteLength(uint32_t length, uint8_t* header) {
  header[0] = static_cast<uint8_t>(length);
  header[1] = static_cast<uint8_t>(length >> 8);
  header[2] = static_cast<uint8_t>(length >> 16);
  header[3] = static_cast<uint8_t>(length >> 24);
}

// The frame of `body`; throws FramingViolation for an empty body or one longer
// than `maxLength`.
std::vector<uint8_t> frame(std::span<const uint8_t> body, int64_t maxLength);

}  // namespace MessageFraming

class FrameDecoder {
 public:
  void append(std::span<const uint8_t> bytes);
  // The next complete body, or none while more bytes are needed. Throws
  // FramingViolation as soon as a header announces 0 or more than `maxLength`;
  // a failed call consumes nothing.
  std::optional<std::vector<uint8_t>> next(int64_t maxLength);
  // Called once the stream has ended and `next` returned none.
  void finish() const;
  int64_t bufferedCount() const { return static_cast<int64_t>(buffer_.size() - start_); }

 private:
  std::vector<uint8_t> buffer_;
  size_t start_ = 0;
};

}  // namespace trd::ipc
