#include "platform/screen/pixel_buffer.h"

namespace trd::platform::screen {

namespace {
int AlignUp(int value, int alignment) { return (value + alignment - 1) / alignment * alignment; }
}  // namespace

std::optional<std::vector<Area>> ChangeRecord::ChangedSince(uint64_t of_series,
                                                            uint64_t since) const {
  if (series == 0 || of_series != series || since > version || version - since > steps.size())
    return std::nullopt;
  std::vector<Area> changed;
  for (size_t i = steps.size() - (version - since); i < steps.size(); ++i)
    changed.insert(changed.end(), steps[i].begin(), steps[i].end());
  return changed;
}

PixelBuffer::PixelBuffer(int width, int height)
    : width_(width),
      height_(height),
      luma_stride_(AlignUp(width, 64)),
      chroma_stride_(AlignUp(width + (width & 1), 64)),
      chroma_offset_(static_cast<size_t>(luma_stride_) * height),
      data_(chroma_offset_ + static_cast<size_t>(chroma_stride_) * ((height + 1) / 2)) {}

std::shared_ptr<PixelBufferPool> PixelBufferPool::Create(int width, int height, int capacity) {
  return std::shared_ptr<PixelBufferPool>(new PixelBufferPool(width, height, capacity));
}

PixelBufferPool::PixelBufferPool(int width, int height, int capacity)
    : width_(width), height_(height), capacity_(capacity) {}

std::shared_ptr<PixelBuffer> PixelBufferPool::Acquire() {
  std::unique_ptr<PixelBuffer> buffer;
  {
    std::lock_guard lock(mutex_);
    if (!free_.empty()) {
      buffer = std::move(free_.back());
      free_.pop_back();
    } else if (created_ < capacity_) {
      ++created_;
    } else {
      return nullptr;
    }
    ++in_use_;
  }
  if (!buffer) buffer = std::make_unique<PixelBuffer>(width_, height_);
  std::weak_ptr<PixelBufferPool> pool = weak_from_this();
  return std::shared_ptr<PixelBuffer>(buffer.release(), [pool](PixelBuffer* released) {
    if (auto owner = pool.lock()) {
      owner->Return(released);
    } else {
      delete released;
    }
  });
}

void PixelBufferPool::Return(PixelBuffer* buffer) {
  std::lock_guard lock(mutex_);
  --in_use_;
  free_.emplace_back(buffer);
}

int PixelBufferPool::InUse() const {
  std::lock_guard lock(mutex_);
  return in_use_;
}

}  // namespace trd::platform::screen
