#include "platform/screen/x11_screen_mirror.h"

#include <sys/mman.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

namespace trd::platform::screen::x11 {

namespace {

Area Clip(const Area& a, int width, int height) {
  const int x0 = std::max(0, a.x), y0 = std::max(0, a.y);
  const int x1 = std::min(width, a.x + a.width), y1 = std::min(height, a.y + a.height);
  if (x1 <= x0 || y1 <= y0) return {};
  return {x0, y0, x1 - x0, y1 - y0};
}

Area Bounds(const Area& a, const Area& b) {
  const int x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
  const int x1 = std::max(a.x + a.width, b.x + b.width);
  const int y1 = std::max(a.y + a.height, b.y + b.height);
  return {x0, y0, x1 - x0, y1 - y0};
}

// How many of the latest changes a picture tells of: an encoder that missed more pictures than
// this encodes the next one whole.
constexpr size_t kChangesTold = 8;

uint64_t NewSeries() {
  static std::atomic<uint64_t> last{0};
  return ++last;
}

// Closer than this, two areas are converted as one.
constexpr int kNear = 16;
// More changed areas than this are told (and converted) as their bounds.
constexpr size_t kMostChanges = 32;

// `areas` clipped to a `width` x `height` picture, empty ones dropped; more than `kMostChanges`,
// or ones that cover most of the picture, as their merged bounds.
std::vector<Area> Fit(std::vector<Area> areas, int width, int height);

bool Near(const Area& a, const Area& b) {
  return a.x - kNear < b.x + b.width && b.x - kNear < a.x + a.width &&
         a.y - kNear < b.y + b.height && b.y - kNear < a.y + a.height;
}

}  // namespace

void ChangeHistory::Reset() {
  ++version_;
  oldest_ = version_;
  entries_.clear();
  shown_.clear();
}

void ChangeHistory::Add(std::vector<Area> areas) {
  entries_.push_back(std::move(areas));
  ++version_;
  while (entries_.size() > kKept) {
    entries_.pop_front();
    ++oldest_;
  }
}

std::optional<std::vector<Area>> ChangeHistory::Needed(const PixelBuffer* buffer) const {
  auto it = shown_.find(buffer);
  if (it == shown_.end() || it->second < oldest_) return std::nullopt;
  std::vector<Area> needed;
  for (uint64_t v = it->second; v < version_; ++v) {
    const std::vector<Area>& entry = entries_[v - oldest_];
    needed.insert(needed.end(), entry.begin(), entry.end());
  }
  return needed;
}

std::vector<std::vector<Area>> ChangeHistory::Latest(size_t count) const {
  const size_t kept = std::min(count, entries_.size());
  return {entries_.end() - static_cast<ptrdiff_t>(kept), entries_.end()};
}

void ChangeHistory::Shown(const PixelBuffer* buffer) { shown_[buffer] = version_; }

std::vector<Area> MergeAreas(std::vector<Area> areas, int width, int height, size_t most) {
  std::vector<Area> merged;
  for (const Area& a : areas) {
    Area clipped = Clip(a, width, height);
    if (!clipped.empty()) merged.push_back(clipped);
  }
  for (bool joined = true; joined;) {
    joined = false;
    for (size_t i = 0; i < merged.size() && !joined; ++i)
      for (size_t j = i + 1; j < merged.size(); ++j)
        if (Near(merged[i], merged[j])) {
          merged[i] = Bounds(merged[i], merged[j]);
          merged.erase(merged.begin() + static_cast<ptrdiff_t>(j));
          joined = true;
          break;
        }
  }
  int64_t covered = 0;
  for (const Area& a : merged) covered += static_cast<int64_t>(a.width) * a.height;
  if (covered * 5 > static_cast<int64_t>(width) * height * 3) return {{0, 0, width, height}};
  if (merged.size() > most) {
    Area all = merged.front();
    for (const Area& a : merged) all = Bounds(all, a);
    return {all};
  }
  return merged;
}

namespace {

std::vector<Area> Fit(std::vector<Area> areas, int width, int height) {
  std::vector<Area> clipped;
  int64_t covered = 0;
  for (const Area& a : areas) {
    const Area c = Clip(a, width, height);
    if (c.empty()) continue;
    clipped.push_back(c);
    covered += static_cast<int64_t>(c.width) * c.height;
  }
  if (clipped.size() > kMostChanges || covered * 5 > static_cast<int64_t>(width) * height * 3)
    return MergeAreas(std::move(clipped), width, height, kMostChanges);
  return clipped;
}

}  // namespace

void TileChanges::Reset(int width, int height) {
  width_ = width;
  height_ = height;
  columns_ = (width + kTile - 1) / kTile;
  changed_.assign(static_cast<size_t>(columns_) * ((height + kTile - 1) / kTile), 0);
}

void TileChanges::CompareRow(const uint8_t* a, const uint8_t* b, int x, int width, int y) {
  uint8_t* row = changed_.data() + static_cast<size_t>(y / kTile) * columns_;
  for (int tile = x / kTile; tile * kTile < x + width; ++tile) {
    if (row[tile]) continue;
    const int x0 = std::max(x, tile * kTile), x1 = std::min(x + width, (tile + 1) * kTile);
    const size_t at = static_cast<size_t>(x0 - x) * 4;
    row[tile] = std::memcmp(a + at, b + at, static_cast<size_t>(x1 - x0) * 4) != 0;
  }
}

std::vector<Area> TileChanges::Areas() const {
  // Runs of tiles along each row, a run that continues one of the row above (the same columns)
  // making that one taller: the same tiles, in fewer areas.
  std::vector<Area> areas;
  std::vector<size_t> above, here;  // the runs of the row above, by index into `areas`
  const int rows = columns_ == 0 ? 0 : static_cast<int>(changed_.size()) / columns_;
  for (int ty = 0; ty < rows; ++ty) {
    const uint8_t* row = changed_.data() + static_cast<size_t>(ty) * columns_;
    here.clear();
    for (int tx = 0; tx < columns_;) {
      if (!row[tx]) {
        ++tx;
        continue;
      }
      const int first = tx;
      while (tx < columns_ && row[tx]) ++tx;
      const Area run{first * kTile, ty * kTile, (tx - first) * kTile, kTile};
      const auto same = std::find_if(above.begin(), above.end(), [&](size_t i) {
        return areas[i].x == run.x && areas[i].width == run.width;
      });
      if (same != above.end()) {
        areas[*same].height += kTile;
        here.push_back(*same);
      } else {
        here.push_back(areas.size());
        areas.push_back(run);
      }
    }
    std::swap(above, here);
  }
  for (Area& a : areas) a = Clip(a, width_, height_);
  return areas;
}

ScreenMirror::ScreenMirror(Connection& connection) : connection_(connection), series_(NewSeries()) {
  xcb_connection_t* c = connection_.get();
  if (connection_.has_damage()) {
    damage_ = xcb_generate_id(c);
    // Delta rectangles: a notice whenever the damaged region grows, none for
    // damage within it; the region is emptied at each grab.
    xcb_damage_create(c, damage_, connection_.root(), XCB_DAMAGE_REPORT_LEVEL_DELTA_RECTANGLES);
    damage_event_ = xcb_get_extension_data(c, &xcb_damage_id)->first_event + XCB_DAMAGE_NOTIFY;
  }
  if (connection_.has_xfixes()) {
    xcb_xfixes_select_cursor_input(c, connection_.root(),
                                   XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
    cursor_event_ =
        xcb_get_extension_data(c, &xcb_xfixes_id)->first_event + XCB_XFIXES_CURSOR_NOTIFY;
  }
  xcb_flush(c);
}

ScreenMirror::~ScreenMirror() {
  Release(copy_);
  Release(staging_);
  if (damage_ != 0 && !connection_.broken()) {
    xcb_damage_destroy(connection_.get(), damage_);
    xcb_flush(connection_.get());
  }
}

void ScreenMirror::ReadEvents() {
  while (xcb_generic_event_t* event = xcb_poll_for_event(connection_.get())) {
    const uint8_t type = event->response_type & 0x7f;
    if (damage_event_ != 0 && type == damage_event_) {
      const auto* notice = reinterpret_cast<const xcb_damage_notify_event_t*>(event);
      if (damaged_.size() < 256) {
        damaged_.push_back(
            {notice->area.x, notice->area.y, notice->area.width, notice->area.height});
      } else {
        all_damaged_ = true;
      }
    } else if (cursor_event_ != 0 && type == cursor_event_) {
      cursor_stale_ = true;
    }
    std::free(event);
  }
}

BgraImage ScreenMirror::image() const {
  return {copy_.data(), monitor_.width, monitor_.height, monitor_.width * 4};
}

void ScreenMirror::Invalidate() { valid_ = false; }

bool ScreenMirror::Settled(bool with_cursor) {
  xcb_connection_t* c = connection_.get();
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  ReadEvents();
  return !connection_.broken() && damaged_.empty() && !all_damaged_ &&
         !(with_cursor && connection_.has_xfixes() && cursor_stale_);
}

std::optional<SystemError> ScreenMirror::Update(const Monitor& monitor, bool with_cursor,
                                                bool* changed) {
  ReadEvents();
  if (!(monitor == monitor_)) {
    monitor_ = monitor;
    valid_ = false;
  }
  const int width = monitor.width, height = monitor.height;
  const size_t stride = static_cast<size_t>(width) * 4;
  const size_t bytes = stride * height;
  bool kept = Reserve(copy_, bytes);
  Reserve(staging_, bytes);
  if (copy_.memory == nullptr && copy_.heap.size() < bytes) {
    // Shared memory failed for the staging segment and took the copy's too.
    kept = false;
    Reserve(copy_, bytes);
  }
  if (!kept) valid_ = false;

  std::vector<Area> changes;
  std::vector<Area> areas;
  if (!valid_ || damage_ == 0 || all_damaged_) {
    areas = {{0, 0, width, height}};
  } else {
    for (const Area& a : damaged_)
      areas.push_back({a.x - monitor.x, a.y - monitor.y, a.width, a.height});
    areas = MergeAreas(std::move(areas), width, height);
  }
  if (damage_ != 0 && (!valid_ || all_damaged_ || !damaged_.empty())) {
    // Emptied before the grab: damage from now on is noticed anew, and what
    // came before is in the grab.
    xcb_damage_subtract(connection_.get(), damage_, XCB_NONE, XCB_NONE);
  }
  const bool nothing_damaged = valid_ && damage_ != 0 && !all_damaged_ && damaged_.empty();
  damaged_.clear();
  all_damaged_ = false;

  if (!valid_) {
    if (auto e = Grab(areas, copy_)) return e;
    valid_ = true;
    history_.Reset();
    changes = areas;
  } else if (!nothing_damaged && !areas.empty()) {
    if (auto e = Grab(areas, staging_)) return e;
    // What differs is told by the tile: moving a window changes its edges, not what it shows
    // between them, and the encoder codes only the macroblocks told.
    tiles_.Reset(width, height);
    bool any = false;
    if (areas.size() == 1 && areas[0] == Area{0, 0, width, height}) {
      // The whole monitor: the grab takes the copy's place if it differs.
      for (int y = 0; y < height; ++y) {
        const uint8_t* grabbed = staging_.data() + y * stride;
        const uint8_t* kept = copy_.data() + y * stride;
        if (std::memcmp(grabbed, kept, stride) != 0) {
          tiles_.CompareRow(grabbed, kept, 0, width, y);
          any = true;
        }
      }
      if (any) std::swap(copy_, staging_);
    } else {
      size_t offset = 0;
      for (const Area& a : areas) {
        const size_t row = static_cast<size_t>(a.width) * 4;
        for (int y = 0; y < a.height; ++y) {
          const uint8_t* grabbed = staging_.data() + offset + y * row;
          uint8_t* kept = copy_.data() + (a.y + y) * stride + static_cast<size_t>(a.x) * 4;
          if (std::memcmp(grabbed, kept, row) != 0) {
            tiles_.CompareRow(grabbed, kept, a.x, a.width, a.y + y);
            std::memcpy(kept, grabbed, row);
            any = true;
          }
        }
        offset += row * a.height;
      }
    }
    if (any) changes = tiles_.Areas();
  }

  bool new_image = false;
  const Area cursor = ReadCursor(with_cursor, &new_image);
  if (connection_.broken()) return StreamError(kConnectionLost);
  if (!(cursor == cursor_area_) || (new_image && !cursor.empty())) {
    changes.push_back(cursor_area_);
    changes.push_back(cursor);
    cursor_area_ = cursor;
  }
  // What differs is kept as it is (converting a picture merges what it needs); only very many
  // areas, or ones that cover most of the picture, become their bounds.
  changes = Fit(std::move(changes), width, height);
  *changed = !changes.empty();
  int64_t covered = 0;
  for (const Area& a : changes) covered += static_cast<int64_t>(a.width) * a.height;
  changed_share_ =
      std::min(1.0, static_cast<double>(covered) / (static_cast<double>(width) * height));
  if (*changed) history_.Add(std::move(changes));
  return std::nullopt;
}

Area ScreenMirror::ReadCursor(bool with_cursor, bool* new_image) {
  if (!with_cursor || !connection_.has_xfixes()) return {};
  xcb_connection_t* c = connection_.get();
  int x, y;
  if (cursor_stale_ || cursor_.argb.empty()) {
    Reply<xcb_xfixes_get_cursor_image_reply_t> reply(
        xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr));
    if (!reply) return {};
    const uint32_t* argb = xcb_xfixes_get_cursor_image_cursor_image(reply.get());
    Cursor read{{argb, argb + static_cast<size_t>(reply->width) * reply->height},
                reply->width,
                reply->height,
                reply->xhot,
                reply->yhot,
                reply->cursor_serial};
    *new_image = !(read == cursor_);
    cursor_ = std::move(read);
    cursor_stale_ = false;
    x = reply->x;
    y = reply->y;
  } else {
    // The pointer moving damages nothing: where it is now is asked each time.
    Reply<xcb_query_pointer_reply_t> reply(
        xcb_query_pointer_reply(c, xcb_query_pointer(c, connection_.root()), nullptr));
    if (!reply || !reply->same_screen) return {};
    x = reply->root_x;
    y = reply->root_y;
  }
  if (cursor_.width == 0 || cursor_.height == 0) return {};
  return {x - cursor_.xhot - monitor_.x, y - cursor_.yhot - monitor_.y, cursor_.width,
          cursor_.height};
}

std::shared_ptr<PixelBuffer> ScreenMirror::Picture(int width, int height, int capacity) {
  if (!pool_ || pool_->width() != width || pool_->height() != height ||
      pool_->capacity() != capacity) {
    pool_ = PixelBufferPool::Create(width, height, capacity);
    // Buffers of the old pool may be freed and their places reused.
    history_.Reset();
  }
  std::shared_ptr<PixelBuffer> buffer = pool_->Acquire();
  if (!buffer) return nullptr;
  std::optional<std::vector<Area>> needed = history_.Needed(buffer.get());
  if (needed)
    *needed = MergeAreas(std::move(*needed), monitor_.width, monitor_.height, kMostChanges);
  Convert(*buffer, needed);
  history_.Shown(buffer.get());
  ChangeRecord& record = buffer->changes();
  record.series = series_;
  record.version = history_.version();
  record.steps = history_.Latest(kChangesTold);
  for (std::vector<Area>& step : record.steps)
    for (Area& a : step) a = ConvertedArea(monitor_.width, monitor_.height, width, height, a);
  return buffer;
}

void ScreenMirror::Render(PixelBuffer& buffer) { Convert(buffer, std::nullopt); }

void ScreenMirror::Convert(PixelBuffer& buffer, const std::optional<std::vector<Area>>& areas) {
  if (areas && areas->empty()) return;
  const BgraImage source = image();
  const size_t stride = static_cast<size_t>(source.stride);
  // The cursor is drawn into the copy for the conversion and taken out again.
  const Area under = Clip(cursor_area_, source.width, source.height);
  if (!under.empty()) {
    const size_t row = static_cast<size_t>(under.width) * 4;
    under_cursor_.resize(row * under.height);
    for (int y = 0; y < under.height; ++y)
      std::memcpy(under_cursor_.data() + y * row,
                  copy_.data() + (under.y + y) * stride + static_cast<size_t>(under.x) * 4, row);
    CompositeCursor(copy_.data(), source.width, source.height, source.stride, cursor_.argb.data(),
                    cursor_.width, cursor_.height, cursor_area_.x, cursor_area_.y);
  }
  if (areas) {
    for (const Area& a : *areas) ConvertAreaToNv12(source, buffer, a, scratch_);
  } else {
    ConvertToNv12(source, buffer, scratch_);
  }
  if (!under.empty()) {
    const size_t row = static_cast<size_t>(under.width) * 4;
    for (int y = 0; y < under.height; ++y)
      std::memcpy(copy_.data() + (under.y + y) * stride + static_cast<size_t>(under.x) * 4,
                  under_cursor_.data() + y * row, row);
  }
}

std::optional<SystemError> ScreenMirror::Grab(const std::vector<Area>& areas, Segment& into) {
  xcb_connection_t* c = connection_.get();
  const Monitor& m = monitor_;
  size_t offset = 0;
  if (into.memory) {
    // Every request first, then every answer: one round trip for all areas.
    std::vector<xcb_shm_get_image_cookie_t> cookies;
    for (const Area& a : areas) {
      cookies.push_back(xcb_shm_get_image(
          c, connection_.root(), static_cast<int16_t>(m.x + a.x), static_cast<int16_t>(m.y + a.y),
          static_cast<uint16_t>(a.width), static_cast<uint16_t>(a.height), ~0u,
          XCB_IMAGE_FORMAT_Z_PIXMAP, into.id, static_cast<uint32_t>(offset)));
      offset += static_cast<size_t>(a.width) * a.height * 4;
    }
    bool failed = false;
    for (auto cookie : cookies) {
      Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(c, cookie, nullptr));
      failed |= !reply;
    }
    if (failed) return StreamError(connection_.broken() ? kConnectionLost : kGrabFailed);
    return std::nullopt;
  }
  std::vector<xcb_get_image_cookie_t> cookies;
  for (const Area& a : areas)
    cookies.push_back(xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, connection_.root(),
                                    static_cast<int16_t>(m.x + a.x),
                                    static_cast<int16_t>(m.y + a.y), static_cast<uint16_t>(a.width),
                                    static_cast<uint16_t>(a.height), ~0u));
  std::optional<SystemError> failure;
  for (size_t i = 0; i < areas.size(); ++i) {
    Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(c, cookies[i], nullptr));
    const size_t bytes = static_cast<size_t>(areas[i].width) * areas[i].height * 4;
    if (!reply) {
      failure = StreamError(connection_.broken() ? kConnectionLost : kGrabFailed);
    } else if (static_cast<size_t>(xcb_get_image_data_length(reply.get())) < bytes) {
      failure = StreamError(kUnsupportedVisual);
    } else if (!failure) {
      std::memcpy(into.heap.data() + offset, xcb_get_image_data(reply.get()), bytes);
    }
    offset += bytes;
  }
  return failure;
}

bool ScreenMirror::Reserve(Segment& segment, size_t bytes) {
  if (connection_.has_shm() && !shm_failed_) {
    if (segment.size >= bytes) return true;
    if (Allocate(segment, bytes)) return false;  // a new segment holds nothing yet
    shm_failed_ = true;
    Release(copy_);
    Release(staging_);
  }
  if (segment.heap.size() >= bytes) return true;
  segment.heap.resize(bytes);
  return false;
}

bool ScreenMirror::Allocate(Segment& s, size_t bytes) {
  Release(s);
  int fd = memfd_create("trd-screen-grab", MFD_CLOEXEC);
  if (fd < 0) return false;
  if (ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
    close(fd);
    return false;
  }
  void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (memory == MAP_FAILED) {
    close(fd);
    return false;
  }
  s.id = xcb_generate_id(connection_.get());
  // xcb sends the descriptor and closes it.
  xcb_void_cookie_t cookie = xcb_shm_attach_fd_checked(connection_.get(), s.id, fd, 0);
  if (xcb_generic_error_t* error = xcb_request_check(connection_.get(), cookie)) {
    std::free(error);
    munmap(memory, bytes);
    s.id = 0;
    return false;
  }
  s.memory = static_cast<uint8_t*>(memory);
  s.size = bytes;
  return true;
}

void ScreenMirror::Release(Segment& s) {
  if (s.memory) {
    if (!connection_.broken()) xcb_shm_detach(connection_.get(), s.id);
    munmap(s.memory, s.size);
  }
  s.memory = nullptr;
  s.size = 0;
}

}  // namespace trd::platform::screen::x11
