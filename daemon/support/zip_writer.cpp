#include "daemon/support/zip_writer.h"

#include <zlib.h>

#include <limits>

#include "daemon/host/interop/failure.h"

namespace trd::daemon::support {

namespace {

constexpr uint16_t kVersionNeeded = 20;  // deflate
constexpr uint16_t kMadeByUnix = (3 << 8) | 20;
constexpr uint16_t kDeflated = 8;
constexpr uint32_t kRegularFileMode = 0100644;

class Bytes {
 public:
  void U16(uint16_t v) {
    out_.push_back(static_cast<uint8_t>(v));
    out_.push_back(static_cast<uint8_t>(v >> 8));
  }
  void U32(uint32_t v) {
    U16(static_cast<uint16_t>(v));
    U16(static_cast<uint16_t>(v >> 16));
  }
  void Text(const std::string& s) { out_.insert(out_.end(), s.begin(), s.end()); }
  std::span<const uint8_t> View() const { return out_; }

 private:
  std::vector<uint8_t> out_;
};

uint32_t Fits32(uint64_t value) {
  if (value > std::numeric_limits<uint32_t>::max()) {
    throw host::interop::IoException("The support file's archive grew past what a ZIP holds.");
  }
  return static_cast<uint32_t>(value);
}

}  // namespace

ZipWriter::ZipWriter(IByteWriter& output) : output_(output) {}

ZipWriter::DosTime ZipWriter::DosTimeOf(UtcTime modified) {
  using namespace std::chrono;
  const auto seconds = floor<std::chrono::seconds>(modified);
  const auto day = floor<days>(seconds);
  const year_month_day date(day);
  const hh_mm_ss time(seconds - day);
  const int year = int(date.year());
  if (year < 1980 || year > 2107) {
    throw host::interop::ArgumentOutOfRangeException("collected");
  }
  DosTime dos;
  dos.date = static_cast<uint16_t>(((year - 1980) << 9) | (unsigned(date.month()) << 5) |
                                   unsigned(date.day()));
  dos.time = static_cast<uint16_t>((time.hours().count() << 11) | (time.minutes().count() << 5) |
                                   (time.seconds().count() / 2));
  return dos;
}

std::vector<uint8_t> ZipWriter::Deflate(std::span<const uint8_t> content) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw host::interop::IoException("The support file couldn't be compressed.");
  }
  std::vector<uint8_t> out(deflateBound(&stream, static_cast<uLong>(content.size())));
  stream.next_in = const_cast<Bytef*>(content.data());
  stream.avail_in = static_cast<uInt>(content.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&stream, Z_FINISH);
  const size_t produced = out.size() - stream.avail_out;
  deflateEnd(&stream);
  if (rc != Z_STREAM_END) {
    throw host::interop::IoException("The support file couldn't be compressed.");
  }
  out.resize(produced);
  return out;
}

void ZipWriter::Put(std::span<const uint8_t> bytes) {
  output_.Write(bytes);
  written_ += bytes.size();
}

void ZipWriter::Add(const std::string& name, std::span<const uint8_t> content, UtcTime modified) {
  Central entry;
  entry.name = name;
  entry.time = DosTimeOf(modified);
  entry.size = Fits32(content.size());
  entry.crc = static_cast<uint32_t>(
      crc32(crc32(0, nullptr, 0), content.data(), static_cast<uInt>(content.size())));
  const std::vector<uint8_t> deflated = Deflate(content);
  entry.compressed = Fits32(deflated.size());
  entry.offset = Fits32(written_);

  Bytes header;
  header.U32(0x04034b50);
  header.U16(kVersionNeeded);
  header.U16(0);  // flags
  header.U16(kDeflated);
  header.U16(entry.time.time);
  header.U16(entry.time.date);
  header.U32(entry.crc);
  header.U32(entry.compressed);
  header.U32(entry.size);
  header.U16(static_cast<uint16_t>(name.size()));
  header.U16(0);  // extra field
  header.Text(name);
  Put(header.View());
  Put(deflated);
  Fits32(written_);
  entries_.push_back(std::move(entry));
}

void ZipWriter::Close() {
  if (closed_) return;
  closed_ = true;
  const uint32_t directory_offset = Fits32(written_);
  Bytes directory;
  for (const Central& e : entries_) {
    directory.U32(0x02014b50);
    directory.U16(kMadeByUnix);
    directory.U16(kVersionNeeded);
    directory.U16(0);
    directory.U16(kDeflated);
    directory.U16(e.time.time);
    directory.U16(e.time.date);
    directory.U32(e.crc);
    directory.U32(e.compressed);
    directory.U32(e.size);
    directory.U16(static_cast<uint16_t>(e.name.size()));
    directory.U16(0);  // extra field
    directory.U16(0);  // comment
    directory.U16(0);  // disk
    directory.U16(1);  // internal attributes: text
    directory.U32(kRegularFileMode << 16);
    directory.U32(e.offset);
    directory.Text(e.name);
  }
  const std::span<const uint8_t> central = directory.View();
  Bytes end;
  end.U32(0x06054b50);
  end.U16(0);
  end.U16(0);
  end.U16(static_cast<uint16_t>(entries_.size()));
  end.U16(static_cast<uint16_t>(entries_.size()));
  end.U32(Fits32(central.size()));
  end.U32(directory_offset);
  end.U16(0);  // comment
  Put(central);
  Put(end.View());
}

}  // namespace trd::daemon::support
