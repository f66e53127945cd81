#pragma once

// A copy of one monitor's picture kept up to date from the X server's damage
// notices, and the NV12 pictures made from it.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/screen/nv12_converter.h"
#include "platform/screen/pixel_buffer.h"
#include "platform/screen/screen_capture.h"
#include "platform/screen/x11_connection.h"

namespace trd::platform::screen::x11 {

// Which areas changed between the pictures a mirror made, so that a buffer
// coming back from the consumer is brought up to date by converting only
// what changed since it last held a picture. Areas are in source pixels.
class ChangeHistory {
 public:
  // Every buffer is out of date; a buffer that is then shown is whole.
  void Reset();
  // The picture changed in `areas`.
  void Add(std::vector<Area> areas);
  // What `buffer` needs converted to show the latest picture: nothing when it
  // shows it already, absent when the whole picture is needed.
  std::optional<std::vector<Area>> Needed(const PixelBuffer* buffer) const;
  // `buffer` now shows the latest picture.
  void Shown(const PixelBuffer* buffer);
  // The latest picture's number; it moves on with every change.
  uint64_t version() const { return version_; }
  // The areas of the last `count` changes (fewer where fewer are kept), oldest first.
  std::vector<std::vector<Area>> Latest(size_t count) const;

 private:
  static constexpr size_t kKept = 16;
  uint64_t version_ = 1;
  uint64_t oldest_ = 1;                    // the oldest version the entries lead from
  std::deque<std::vector<Area>> entries_;  // entries_[i] leads to oldest_ + i + 1
  std::unordered_map<const PixelBuffer*, uint64_t> shown_;
};

// Joins areas that overlap or nearly touch, so fewer and larger ones are
// converted; more than `most` areas, or ones that cover most of a `width` x
// `height` picture, become one.
std::vector<Area> MergeAreas(std::vector<Area> areas, int width, int height, size_t most = 8);

// Which 16 x 16 tiles of a picture (the encoder's macroblocks where the picture
// isn't scaled) differ between two copies of it, told row by row; given as
// areas, each a run of tiles along a row of them.
class TileChanges {
 public:
  static constexpr int kTile = 16;
  // Nothing differs yet in a `width` x `height` picture.
  void Reset(int width, int height);
  // Row `y` differs between `a` and `b` somewhere in [x, x + width); both point at
  // pixel x, 4 bytes a pixel.
  void CompareRow(const uint8_t* a, const uint8_t* b, int x, int width, int y);
  // The tiles that differ, clipped to the picture.
  std::vector<Area> Areas() const;

 private:
  int width_ = 0, height_ = 0, columns_ = 0;
  std::vector<uint8_t> changed_;
};

class ScreenMirror {
 public:
  // Follows the damage and cursor notices of `connection`'s root window.
  explicit ScreenMirror(Connection& connection);
  ~ScreenMirror();
  ScreenMirror(const ScreenMirror&) = delete;
  ScreenMirror& operator=(const ScreenMirror&) = delete;

  // Brings the copy of `monitor` up to date: without damage notices (or the
  // first time, or after Invalidate) by grabbing it whole, otherwise by
  // grabbing only the damaged areas and keeping what really differs. With
  // `with_cursor`, the pointer and cursor image are read too. `changed` tells
  // whether the picture (with its cursor) differs from the last Update's.
  std::optional<SystemError> Update(const Monitor& monitor, bool with_cursor, bool* changed);

  // A buffer of the given size holding the latest picture with the cursor
  // drawn in, from a pool of `capacity` buffers; null while every buffer is
  // held by the consumer.
  std::shared_ptr<PixelBuffer> Picture(int width, int height, int capacity);

  // Converts the latest picture whole into `buffer` (not from the pool).
  void Render(PixelBuffer& buffer);

  // The next Update grabs the monitor whole.
  void Invalidate();

  // After an Update that found nothing changed: whether the server still has nothing new for the
  // next one. One round trip, after which every notice of a change the server made before it has
  // arrived: a change that the Update's own look at the notices was too early for is seen here.
  // A new cursor counts only `with_cursor`.
  bool Settled(bool with_cursor);

  // The copy of the monitor, without the cursor.
  BgraImage image() const;

  // How much of the monitor (0 to 1) the last Update found changed.
  double changed_share() const { return changed_share_; }

 private:
  struct Segment {
    uint32_t id = 0;
    uint8_t* memory = nullptr;
    size_t size = 0;
    std::vector<uint8_t> heap;  // without shared memory
    uint8_t* data() { return memory ? memory : heap.data(); }
    const uint8_t* data() const { return memory ? memory : heap.data(); }
  };
  struct Cursor {
    std::vector<uint32_t> argb;
    int width = 0, height = 0, xhot = 0, yhot = 0;
    uint32_t serial = 0;
    bool operator==(const Cursor&) const = default;
  };

  void ReadEvents();
  bool Reserve(Segment& segment, size_t bytes);
  bool Allocate(Segment& segment, size_t bytes);
  void Release(Segment& segment);
  // Grabs the monitor's `areas` one after the other into `into`, each packed
  // at its own offset.
  std::optional<SystemError> Grab(const std::vector<Area>& areas, Segment& into);
  // Reads the pointer (and the cursor image after a cursor notice, telling
  // whether the image is another); the cursor's rectangle in the monitor,
  // empty when none is drawn.
  Area ReadCursor(bool with_cursor, bool* new_image);
  void Convert(PixelBuffer& buffer, const std::optional<std::vector<Area>>& areas);

  Connection& connection_;
  // Names the series of pictures this mirror makes.
  const uint64_t series_;
  uint32_t damage_ = 0;
  uint8_t damage_event_ = 0;
  uint8_t cursor_event_ = 0;
  bool shm_failed_ = false;
  Monitor monitor_;
  bool valid_ = false;  // copy_ holds monitor_'s picture
  Segment copy_, staging_;
  std::vector<Area> damaged_;  // in root window coordinates, since the last Update
  bool all_damaged_ = true;
  Cursor cursor_;
  bool cursor_stale_ = true;
  Area cursor_area_;  // where the cursor is drawn now, in the monitor
  TileChanges tiles_;
  double changed_share_ = 0;
  ChangeHistory history_;
  std::shared_ptr<PixelBufferPool> pool_;
  std::vector<uint8_t> scratch_;
  std::vector<uint8_t> under_cursor_;
};

}  // namespace trd::platform::screen::x11
