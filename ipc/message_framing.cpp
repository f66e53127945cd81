#include "ipc/message_framing.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace trd::ipc {

namespace {
constexpr size_t kCompactAfter = 65'536;
}

FramingViolation::FramingViolation(Case c, uint64_t length, int64_t limit)
    : case_(c), length_(length), limit_(limit) {
  switch (c) {
    case Case::overLimit:
      text_ = fmt::format("overLimit(length: {}, limit: {})", length, limit);
      break;
    case Case::empty:
      text_ = "empty";
      break;
    case Case::endedInsideHeader:
      text_ = "endedInsideHeader";
      break;
    case Case::endedInsideBody:
      text_ = "endedInsideBody";
      break;
  }
}

std::vector<uint8_t> MessageFraming::frame(std::span<const uint8_t> body, int64_t maxLength) {
  if (body.empty()) throw FramingViolation::empty();
  if (static_cast<uint64_t>(body.size()) > static_cast<uint64_t>(std::max<int64_t>(maxLength, 0))) {
    throw FramingViolation::overLimit(body.size(), maxLength);
  }
  std::vector<uint8_t> out(headerSize + body.size());
  WriteLength(static_cast<uint32_t>(body.size()), out.data());
  std::memcpy(out.data() + headerSize, body.data(), body.size());
  return out;
}

void FrameDecoder::append(std::span<const uint8_t> bytes) {
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::optional<std::vector<uint8_t>> FrameDecoder::next(int64_t maxLength) {
  const size_t available = buffer_.size() - start_;
  if (available < MessageFraming::headerSize) return std::nullopt;
  const uint32_t n = MessageFraming::ReadLength(buffer_.data() + start_);
  if (n == 0) throw FramingViolation::empty();
  if (static_cast<int64_t>(n) > maxLength) throw FramingViolation::overLimit(n, maxLength);
  if (available < MessageFraming::headerSize + n) return std::nullopt;
  const auto body_begin =
      buffer_.begin() + static_cast<ptrdiff_t>(start_ + MessageFraming::headerSize);
  std::vector<uint8_t> body(body_begin, body_begin + n);
  start_ += MessageFraming::headerSize + n;
  // Consumed bytes are removed in bulk: when the buffer has been read empty, or
  // once 64 KiB of them have gathered, never after each small frame.
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ >= kCompactAfter) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(start_));
    start_ = 0;
  }
  return body;
}

void FrameDecoder::finish() const {
  const size_t left = buffer_.size() - start_;
  if (left == 0) return;
  if (left < MessageFraming::headerSize) throw FramingViolation::endedInsideHeader();
  throw FramingViolation::endedInsideBody();
}

}  // namespace trd::ipc
