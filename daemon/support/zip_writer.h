// A ZIP archive written as the PKWARE application note describes it, in one pass: for each
// entry a local header with the CRC-32 and both sizes known up front (the entry's bytes are in
// memory), the raw deflate stream (zlib at its default level), and at the end the central
// directory. No data descriptors, no extra fields, no encryption, no ZIP64: an archive that
// would need it fails instead.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "daemon/support/byte_stream.h"

namespace trd::daemon::support {

class ZipWriter {
 public:
  using UtcTime = std::chrono::system_clock::time_point;

  // The archive goes to `output`, which stays the caller's and stays open.
  explicit ZipWriter(IByteWriter& output);
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // One deflated entry named `name` (ASCII), modified at `modified` (as a UTC clock time).
  void Add(const std::string& name, std::span<const uint8_t> content, UtcTime modified);
  // Writes the central directory; later calls do nothing.
  void Close();

  // The MS-DOS date and time of a UTC time; a year before 1980 or after 2107 is out of range
  // ("collected").
  struct DosTime {
    uint16_t date = 0;
    uint16_t time = 0;
  };
  static DosTime DosTimeOf(UtcTime modified);
  // The raw deflate stream of `content` at zlib's default level.
  static std::vector<uint8_t> Deflate(std::span<const uint8_t> content);

 private:
  struct Central {
    std::string name;
    uint32_t crc = 0;
    uint32_t compressed = 0;
    uint32_t size = 0;
    DosTime time;
    uint32_t offset = 0;
  };
  void Put(std::span<const uint8_t> bytes);

  IByteWriter& output_;
  uint64_t written_ = 0;
  std::vector<Central> entries_;
  bool closed_ = false;
};

}  // namespace trd::daemon::support
