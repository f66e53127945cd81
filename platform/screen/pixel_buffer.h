#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace trd::platform::screen {

// One picture in NV12: a full-resolution luma plane followed by an interleaved
// Cb/Cr plane at half resolution in both directions (BT.709, video range).
// Buffers come from a PixelBufferPool and go back to it when the last
// reference is dropped.
class PixelBuffer {
 public:
  PixelBuffer(int width, int height);
  PixelBuffer(const PixelBuffer&) = delete;
  PixelBuffer& operator=(const PixelBuffer&) = delete;

  int width() const { return width_; }
  int height() const { return height_; }
  // Bytes per row of each plane.
  int luma_stride() const { return luma_stride_; }
  int chroma_stride() const { return chroma_stride_; }
  uint8_t* luma() { return data_.data(); }
  const uint8_t* luma() const { return data_.data(); }
  uint8_t* chroma() { return data_.data() + chroma_offset_; }
  const uint8_t* chroma() const { return data_.data() + chroma_offset_; }
  // Rows of the chroma plane: half the picture's rows, rounded up.
  int chroma_height() const { return (height_ + 1) / 2; }

 private:
  int width_;
  int height_;
  int luma_stride_;
  int chroma_stride_;
  size_t chroma_offset_;
  std::vector<uint8_t> data_;
};

using PixelBufferRef = std::shared_ptr<const PixelBuffer>;

// A fixed number of buffers of one size. A buffer handed out is unavailable
// until every reference to it is gone, so a consumer that holds all of them
// holds capture back. The pool may be dropped while buffers are out: they are
// then freed instead of returned.
class PixelBufferPool : public std::enable_shared_from_this<PixelBufferPool> {
 public:
  static std::shared_ptr<PixelBufferPool> Create(int width, int height, int capacity);

  int width() const { return width_; }
  int height() const { return height_; }
  int capacity() const { return capacity_; }
  // A free buffer, or null when all `capacity` buffers are in use.
  std::shared_ptr<PixelBuffer> Acquire();
  // Buffers currently handed out.
  int InUse() const;

 private:
  PixelBufferPool(int width, int height, int capacity);
  void Return(PixelBuffer* buffer);

  const int width_;
  const int height_;
  const int capacity_;
  mutable std::mutex mutex_;
  int created_ = 0;
  int in_use_ = 0;
  std::vector<std::unique_ptr<PixelBuffer>> free_;
};

}  // namespace trd::platform::screen
