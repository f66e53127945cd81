#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace trd::platform::screen {

// A rectangle of a picture, in pixels.
struct Area {
  int x = 0, y = 0, width = 0, height = 0;
  bool empty() const { return width <= 0 || height <= 0; }
  bool operator==(const Area&) const = default;
};

// Where the pictures of one series (a stream's, each numbered by a version that moves on with
// every change) differ from the ones before them, as far back as the series remembers: an
// encoder that knows which picture it encoded last is told which macroblocks it may leave as
// they are.
struct ChangeRecord {
  uint64_t series = 0;  // 0: no series, nothing is known
  uint64_t version = 0;
  // steps[i] holds the areas (in the picture's pixels) that changed from version
  // `version - steps.size() + i` to the next.
  std::vector<std::vector<Area>> steps;

  // The areas where this picture differs from version `since` of `series`; none when that
  // picture is of another series, later, or further back than the record goes.
  std::optional<std::vector<Area>> ChangedSince(uint64_t of_series, uint64_t since) const;
};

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
  // What changed in this picture since earlier ones of its series; set by whoever fills it.
  const ChangeRecord& changes() const { return changes_; }
  ChangeRecord& changes() { return changes_; }

 private:
  int width_;
  int height_;
  int luma_stride_;
  int chroma_stride_;
  size_t chroma_offset_;
  std::vector<uint8_t> data_;
  ChangeRecord changes_;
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
