// The small state files of the updates folder (the update record, its audit mark, the device
// id): written whole through a ".part" file that is flushed and then renamed over the old
// one, so a reader sees the old file or the new one and never half of either; read back as
// lines, with anything odd about the file read as "no file".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trd::daemon::update {

struct SmallFile {
  // The largest small file that is read; a longer one reads as absent.
  static constexpr size_t kMaxBytes = 1024;

  // Replaces the file at `path` with `text`: a stale "<path>.part" is deleted, a new one made
  // exclusively with mode 0600 (no link followed), written, flushed to the disk and renamed
  // over `path`. Raises the failing call's `IoException`; the old file stays intact then.
  static void WriteWhole(const std::string& path, std::string_view text);

  // The file's lines (split at "\n", "\r\n" or "\r"; a final line end adds no empty line; a
  // leading UTF-8 byte-order mark is skipped), or none when the file is absent, a link,
  // unreadable, not seekable, longer than `kMaxBytes` or not UTF-8 text.
  static std::optional<std::vector<std::string>> ReadLines(const std::string& path);
};

}  // namespace trd::daemon::update
